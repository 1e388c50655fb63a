# Concatenates the public root authorities of Debian's ca-certificates into one PEM bundle, the
# release check's built-in roots:  cmake -DOUT=bundle.pem -DDIR=/usr/share/... -P this-file
# Only the package's own set: certificates an administrator added to the system store of the
# build machine are not built in.
file(GLOB certs ${DIR}/*.crt)
list(SORT certs)
if(NOT certs)
  message(FATAL_ERROR "no root authorities under ${DIR} (install ca-certificates)")
endif()
set(bundle "")
foreach(cert ${certs})
  file(READ ${cert} pem)
  string(APPEND bundle "${pem}\n")
endforeach()
file(WRITE ${OUT}.tmp "${bundle}")
file(RENAME ${OUT}.tmp ${OUT})
