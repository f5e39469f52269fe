# The requests go through the HTTP client of the web family.
set(QUINTOR_DHDREST_DEPENDS quintor_protocols_Web)
