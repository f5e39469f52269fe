# The connection's requests go through the web family's HTTP client, whose objects come with it.
target_link_libraries(DHDRESTConnectionTest PRIVATE quintor_protocols_Web)
