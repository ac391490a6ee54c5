// Starts a program without exec::Child: the one-home check must refuse this tree.
#include <unistd.h>

int StartsItsOwn() { return fork(); }
