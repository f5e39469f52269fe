# The board is driven through the HID device layer (hidapi).
set(QUINTOR_K8055_DEPENDS quintor_protocols_HID)
