// liblumora.so is the app layer linked whole (with what it uses of the layers below); the version script (exports.map)
// keeps the functions of lumora/lumora.h and lumora/lumora_c.h as its only
// exported symbols.
#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
