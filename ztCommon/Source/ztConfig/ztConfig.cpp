/*
 * Defines the program's single, hidden configuration record.
 */
#include "ztConfig/ztConfig.h"

ZtConfig g_config;
