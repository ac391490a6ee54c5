// Closes a descriptor without UniqueFd.
#include <unistd.h>

void ClosesItsOwn(int fd) { ::close(fd); }
