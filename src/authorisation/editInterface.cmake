# Edits the interface header that wsdl2h made from AccessGate.wsdl before
# soapcpp2 reads it. Run as: cmake -DIN=<wsdl2h output> -DOUT=<edited> -P
#
#  - The call takes the response by pointer (wsdl2h writes a C++ reference).
#  - Passnumber is literal XML (_XML, still a char pointer): the runtime
#    writes a line feed in element text raw, while the message needs "&#xA;",
#    so the access check escapes the text itself and the serialiser sends it
#    as it is. A null Passnumber is still written as xsi:nil.
#
# Each edit must match exactly once, so a change in wsdl2h's output stops the
# build instead of quietly giving a different message.
file(READ "${IN}" text)

function(replace_once pattern replacement what)
  string(REGEX MATCHALL "${pattern}" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "editInterface: expected one ${what} in ${IN}, found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "${replacement}" edited "${text}")
  set(text "${edited}" PARENT_SCOPE)
endfunction()

# The declaration soapcpp2 reads, not the copies in wsdl2h's comments.
replace_once("_ns1__GrantAccessResponse( +)&ns1__GrantAccessResponse([ \t]*///< Output parameter)"
             "_ns1__GrantAccessResponse\\1*ns1__GrantAccessResponse\\2"
             "response parameter by reference")
replace_once("char\\*( +)Passnumber( +)"
             "_XML \\1Passnumber\\2"
             "char* Passnumber member")

file(WRITE "${OUT}" "${text}")
