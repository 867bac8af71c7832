/*
 * Returns each server text by looking it up in the process-wide string table.
 */
#include "server/internal/server_texts.h"

#include "settings/string_table.h"

const char* serverText(int id) { return theStringTable().get(id); }
