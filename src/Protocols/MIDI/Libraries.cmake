# RtMidi on the ALSA sequencer for the MIDI ports.
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
set(QUINTOR_MIDI_DEPENDS PkgConfig::RTMIDI)
