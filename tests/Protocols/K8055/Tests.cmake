# The driver is built on the HID device layer. The objects of an object library reach only the
# programs that link it first-hand, and this one meets it only through the K8055 library.
target_sources(K8055ConnectionTest PRIVATE $<TARGET_OBJECTS:quintor_protocols_HID>)
