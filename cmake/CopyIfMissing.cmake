# Copies SOURCE to DESTINATION unless DESTINATION is there already: a catalogue the user edited
# in the build folder is theirs, and the next build leaves it alone.
if(NOT EXISTS "${DESTINATION}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}")
endif()
