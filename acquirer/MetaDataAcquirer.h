// The plug-in interfaces of Orlo Metadata, as the media library drives a metadata acquirer.
// Both derive from IUnknown; their own methods return 1 for success and 0 for failure
// (a signed 32-bit integer, not an HRESULT). Usable from hosts: include <windows.h> first
// or let this header do it.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "MediaLibraryNames.h"

// Property kinds of IMetaDataAcquirer::SetProperty.
enum : LONG {
    MDA_PROPERTY_TRACKKEY = 1,  // value: zero-terminated UTF-16 key, at most 259 characters
    MDA_PROPERTY_DURATION = 2,  // value: LONG, the track's length in whole seconds
};

// The acquirer type that GetType reports.
enum : LONG { MDA_TYPE_LEVEL = 3 };

// Information kinds of IMetaDataAcquirerInfo::GetInfoString.
enum : LONG {
    MDA_INFO_NAME = 1,         // the plug-in's display name
    MDA_INFO_DESCRIPTION = 2,  // a one-sentence description
    MDA_INFO_ATTRIBUTE = 3,    // the id of the database attribute the acquirer fills
};

// {A76CB44D-D41F-4E43-83E5-B15BB0F3B926}
// clang-format off
struct
#ifdef _MSC_VER
    __declspec(uuid("A76CB44D-D41F-4E43-83E5-B15BB0F3B926")) __declspec(novtable)
#endif
    IMetaDataAcquirer : public IUnknown {
    // clang-format on
    // Stores the track key (kind 1) or the duration for the next run (kind 2).
    virtual LONG STDMETHODCALLTYPE SetProperty(LONG kind, void* value) = 0;
    // Writes the acquirer type (MDA_TYPE_LEVEL) to *type.
    virtual LONG STDMETHODCALLTYPE GetType(LONG* type) = 0;
    // Finishes the measured run and writes its profile into the media database.
    virtual LONG STDMETHODCALLTYPE Acquire() = 0;
};

// {D5C65500-569F-45C9-B291-7976AEAB9CE7}
// clang-format off
struct
#ifdef _MSC_VER
    __declspec(uuid("D5C65500-569F-45C9-B291-7976AEAB9CE7")) __declspec(novtable)
#endif
    IMetaDataAcquirerInfo : public IUnknown {
    // clang-format on
    // Copies the text of kind into buffer. *length brings the capacity in code units; when it
    // is below the text's length n, *length becomes n and the result is 0. Otherwise the text
    // is copied and padded with zeros up to the capacity (no terminator when capacity == n).
    virtual LONG STDMETHODCALLTYPE GetInfoString(LONG kind, LPWSTR buffer, ULONG* length) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IMetaDataAcquirer, 0xa76cb44d, 0xd41f, 0x4e43, 0x83, 0xe5, 0xb1, 0x5b, 0xb0, 0xf3, 0xb9, 0x26)
__CRT_UUID_DECL(IMetaDataAcquirerInfo, 0xd5c65500, 0x569f, 0x45c9, 0xb2, 0x91, 0x79, 0x76, 0xae, 0xab, 0x9c, 0xe7)
#endif

inline constexpr IID IID_IMetaDataAcquirer = {
    0xa76cb44d, 0xd41f, 0x4e43, {0x83, 0xe5, 0xb1, 0x5b, 0xb0, 0xf3, 0xb9, 0x26}};
inline constexpr IID IID_IMetaDataAcquirerInfo = {
    0xd5c65500, 0x569f, 0x45c9, {0xb2, 0x91, 0x79, 0x76, 0xae, 0xab, 0x9c, 0xe7}};

// The class of the Orlo Metadata filter, which carries both interfaces.
// {8BA27C29-4DDC-4DFB-A686-26CE857CD41A}
inline constexpr CLSID CLSID_OrloMetadata = {
    0x8ba27c29, 0x4ddc, 0x4dfb, {0xa6, 0x86, 0x26, 0xce, 0x85, 0x7c, 0xd4, 0x1a}};

// The database attribute that Acquire fills with the level profile (GetInfoString kind 3).
#define MDA_LEVELGRAM_ATTRIBUTE_ID MEDIADB_LEVELGRAM_ID
