// Calls OpenSSL outside crypto/.
#include <openssl/evp.h>
