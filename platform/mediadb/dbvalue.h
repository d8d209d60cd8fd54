// Values between their VARIANT form and their stored byte form (FORMAT.md).
#pragma once

#include "MediaDatabase.h"
#include "dblog.h"

namespace mediadb {

// MDB_E_TYPE unless the VARIANT is exactly the type's form; MDB_E_FULL beyond MDB_MAX_VALUE_BYTES.
LONG ValueFromVariant(LONG type, const VARIANT& v, Bytes* out);
// Fills an initialised, empty VARIANT; MDB_E_OUTOFMEMORY leaves it empty.
LONG ValueToVariant(LONG type, const Bytes& value, VARIANT* out);

}  // namespace mediadb
