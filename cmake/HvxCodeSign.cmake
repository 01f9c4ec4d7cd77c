# Code signatures of the programs we build: a code-signing identity made once
# per build tree by scripts/codesign (team HVX_SIGNING_TEAM_ID, the team the
# library expects of a trusted application), and a detached signature written
# beside each program after every link. scripts/codesign install-anchor puts
# the identity's anchor among the code-signing anchors of an install root.
set(HVX_SIGNING_TEAM_ID "HVX7Q2LM4K" CACHE STRING "Signing team identifier a trusted application must carry")
set(HVX_CODESIGN_IDENTITY ${PROJECT_BINARY_DIR}/codesign)
find_program(HVX_OPENSSL openssl REQUIRED)
add_custom_command(OUTPUT ${HVX_CODESIGN_IDENTITY}/signer.pem
                   COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/codesign identity ${HVX_CODESIGN_IDENTITY}
                           ${HVX_SIGNING_TEAM_ID}
                   DEPENDS ${PROJECT_SOURCE_DIR}/scripts/codesign
                   COMMENT "Making the build's code-signing identity" VERBATIM)
add_custom_target(hvx_codesign_identity DEPENDS ${HVX_CODESIGN_IDENTITY}/signer.pem)

# Signs target's program for identifier after each link.
function(hvx_codesign target identifier)
  add_dependencies(${target} hvx_codesign_identity)
  # A new identity signs the program again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${HVX_CODESIGN_IDENTITY}/signer.pem)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/codesign sign ${HVX_CODESIGN_IDENTITY} ${identifier}
                             $<TARGET_FILE:${target}>
                     VERBATIM)
endfunction()
