// Built as a file of display/, it must not compile: the server is above.
#include <server/pandel.h>
