# find_package(pandel-client) gives the imported target pandel::client: the
# shared client library with its headers <pandel/client.h> (C) and
# <pandel/client.hpp> (C++).
include("${CMAKE_CURRENT_LIST_DIR}/pandel-client-targets.cmake")
