# Makes the relay's SSH host key: an ed25519 key in OpenSSH format (0600) and
# the base64 of its public key blob on one line, exactly the second field of
# its ".pub" line, as a server entry pins it in sshHostKey.
#   cmake -DSSH_KEYGEN=... -DDIR=... -P generate_ssh_host_key.cmake
set(key ${DIR}/ssh_host_ed25519_key)
set(pin ${DIR}/ssh_host_key.b64)

file(MAKE_DIRECTORY ${DIR})
file(REMOVE ${key}.partial ${key}.partial.pub)
execute_process(
  COMMAND ${SSH_KEYGEN} -q -t ed25519 -N "" -C tovrane3-relay -f ${key}.partial
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ssh-keygen: ${errors}")
endif()
file(READ ${key}.partial.pub line)
string(REGEX MATCH "^[^ ]+ ([A-Za-z0-9+/=]+)" matched "${line}")
if(NOT matched)
  message(FATAL_ERROR "ssh-keygen wrote an unexpected public key line: ${line}")
endif()
file(WRITE ${pin}.partial "${CMAKE_MATCH_1}")
file(RENAME ${key}.partial.pub ${key}.pub)
file(RENAME ${key}.partial ${key})
# The pin is renamed last: it stands for the whole set.
file(RENAME ${pin}.partial ${pin})
