// What the test module and its test program share: class ids, names and the test hooks.
#pragma once

#include <windows.h>

// A filter-like class with a setup record (two pins), and a plain class without one.
// {5C3E0A51-7F2B-4C0D-9E61-2B8F4A7D1C01}
DEFINE_GUID(CLSID_OrloTestFilter, 0x5c3e0a51, 0x7f2b, 0x4c0d, 0x9e, 0x61, 0x2b, 0x8f, 0x4a, 0x7d, 0x1c, 0x01);
// {5C3E0A51-7F2B-4C0D-9E61-2B8F4A7D1C02}
DEFINE_GUID(CLSID_OrloTestPlain, 0x5c3e0a51, 0x7f2b, 0x4c0d, 0x9e, 0x61, 0x2b, 0x8f, 0x4a, 0x7d, 0x1c, 0x02);

#define ORLO_TEST_FILTER_NAME L"Orlo Test Filter"
#define ORLO_TEST_PLAIN_NAME L"Orlo Test Plain"
#define ORLO_TEST_FILTER_MERIT 0x1FFFFF
#define ORLO_TEST_MODULE_FILE L"orlo_test_module.dll"
// The init routine of the filter template writes "load" or "unload" here.
#define ORLO_TEST_INIT_ENV L"ORLO_TEST_MODULE_INIT"

// How the create function behaves on its next calls.
enum TestCreateMode {
    CREATE_OK = 0,
    CREATE_OBJECT_WITH_FAILURE,  // object made, result E_ACCESSDENIED
    CREATE_NULL_WITH_FAILURE,    // no object, result E_INVALIDARG
    CREATE_NULL_WITH_SUCCESS,    // no object, result left S_OK
    CREATE_THROWS_BAD_ALLOC,
    CREATE_THROWS_OTHER,
};

typedef void(WINAPI* PFN_TestSetCreateMode)(int mode);
typedef LONG(WINAPI* PFN_TestObjectsActive)();
typedef HINSTANCE(WINAPI* PFN_TestModuleInstance)();
