// A file in a folder the layer table does not know: it has no layer, so
// the layer check refuses it until the folder is given one.
#include "platform/framework.h"
