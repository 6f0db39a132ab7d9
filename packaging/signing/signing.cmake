# Authenticode signing of what the win32 build ships: the product exe (after
# it is stripped) and the MSI package, with osslsigncode, SHA-256
# (packaging/signing/sign.sh). The end-to-end build and the test executables
# stay unsigned.
#
# The certificate is chosen when the build is configured:
#   KM_SIGN_PKCS12            the organisation's certificate, a PKCS#12 file;
#                             its password is read at build time from
#   KM_SIGN_PKCS12_PASSWORD   (never at configure time, so that it is in no
#                             cache or build file)
#   KM_SIGN_TIMESTAMP_URL     optional: an RFC 3161 time-stamping server
# Without KM_SIGN_PKCS12 the build makes a test certificate of its own once
# (packaging/signing/make-test-cert.sh) in <build>/signing/, where the test
# CA's certificate test-ca.crt verifies both signatures.
#
# Offers KM_SIGN_COMMAND (a command that takes --in FILE --out FILE), empty
# when nothing is signed, and the target km_signing_cert that signing steps
# depend on.

set(KM_SIGN_COMMAND "")
set(KM_SIGN_DIR ${PROJECT_BINARY_DIR}/signing)
set(KM_SIGN_TEST_CA ${KM_SIGN_DIR}/test-ca.crt)
find_program(KM_OSSLSIGNCODE osslsigncode)
set(_km_sign_script ${CMAKE_CURRENT_LIST_DIR}/sign.sh)

if(NOT "$ENV{KM_SIGN_PKCS12}" STREQUAL "")
  if(NOT KM_OSSLSIGNCODE)
    message(FATAL_ERROR "KM_SIGN_PKCS12 is set but osslsigncode is not installed (Debian package osslsigncode)")
  endif()
  set(_km_p12 "$ENV{KM_SIGN_PKCS12}")
  if(NOT EXISTS "${_km_p12}")
    message(FATAL_ERROR "KM_SIGN_PKCS12: no file ${_km_p12}")
  endif()
  message(STATUS "Signing with the organisation's certificate ${_km_p12}")
  set(KM_SIGN_COMMAND ${_km_sign_script} --pkcs12 ${_km_p12} --pass-env KM_SIGN_PKCS12_PASSWORD)
  add_custom_target(km_signing_cert)
else()
  find_program(KM_OPENSSL openssl)
  if(NOT KM_OSSLSIGNCODE OR NOT KM_OPENSSL)
    message(WARNING "osslsigncode or openssl not found (scripts/install-deps installs both): nothing is signed")
    add_custom_target(km_signing_cert)
    return()
  endif()
  message(STATUS "Signing with the build's test certificate (${KM_SIGN_DIR})")
  add_custom_command(
    OUTPUT ${KM_SIGN_TEST_CA} ${KM_SIGN_DIR}/test-signing.p12 ${KM_SIGN_DIR}/test-signing.pass
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-test-cert.sh ${KM_SIGN_DIR}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-test-cert.sh
    COMMENT "Making the build's test code-signing certificate in ${KM_SIGN_DIR}"
    VERBATIM)
  add_custom_target(km_signing_cert DEPENDS ${KM_SIGN_TEST_CA})
  set(KM_SIGN_COMMAND ${_km_sign_script} --pkcs12 ${KM_SIGN_DIR}/test-signing.p12
      --pass-file ${KM_SIGN_DIR}/test-signing.pass)
endif()
if(NOT "$ENV{KM_SIGN_TIMESTAMP_URL}" STREQUAL "")
  list(APPEND KM_SIGN_COMMAND --timestamp "$ENV{KM_SIGN_TIMESTAMP_URL}")
endif()
list(APPEND KM_SIGN_COMMAND --name "Kestrelhaus Manager")
