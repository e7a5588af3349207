// liblumora.so is lumora_core linked whole; the version script (exports.map)
// keeps the functions of lumora/lumora.h and lumora/lumora_c.h as its only
// exported symbols.
#include "lumora/lumora.h"
#include "lumora/lumora_c.h"
