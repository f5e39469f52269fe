# The vendor's library is loaded at run time (dlopen).
set(QUINTOR_Airlite_DEPENDS ${CMAKE_DL_LIBS})
