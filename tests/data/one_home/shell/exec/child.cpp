// The one home of process creation: allowed here.
#include <unistd.h>

int Start() { return fork(); }
