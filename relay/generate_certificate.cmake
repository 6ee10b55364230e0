# Makes the relay's web API certificate and key: a self-signed P-256 certificate
# for 127.0.0.1 and localhost, its key (0600), and the base64 of its DER form,
# on one line, as a server entry pins it.
#   cmake -DOPENSSL=... -DDIR=... -P generate_certificate.cmake
set(certificate ${DIR}/relay_certificate.pem)
set(key ${DIR}/relay_private_key.pem)
set(pin ${DIR}/relay_certificate.b64)

file(MAKE_DIRECTORY ${DIR})
file(CHMOD ${DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${errors}")
  endif()
endfunction()

run(${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ${key}.partial -out ${certificate}.partial -days 3650 -subj /CN=127.0.0.1
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost)
file(CHMOD ${key}.partial PERMISSIONS OWNER_READ OWNER_WRITE)
run(${OPENSSL} x509 -in ${certificate}.partial -outform DER -out ${DIR}/relay_certificate.der)
run(${OPENSSL} base64 -A -in ${DIR}/relay_certificate.der -out ${pin}.partial)
file(REMOVE ${DIR}/relay_certificate.der)
# The pin is renamed last: it stands for the whole set.
file(RENAME ${key}.partial ${key})
file(RENAME ${certificate}.partial ${certificate})
file(RENAME ${pin}.partial ${pin})
