// A display file that reaches up into the server through the include path:
// the layer check must refuse it as it refuses the quoted form.
#include <server/pandel.h>
#include <sys/time.h>
