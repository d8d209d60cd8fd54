#include "Acquisition.h"

#include <vector>

#include "BufferProbe.h"
#include "Diagnosis.h"
#include "Graph.h"
#include "HostText.h"
#include "MVIntrfu.h"
#include "MetaDataAcquirer.h"

namespace {

constexpr size_t MAX_KEY_CHARS = 259;  // the acquirer keeps 260 units with the terminator

// The length protocol: ask with too small a buffer to learn the length, then offer one more.
bool ReadInfoString(IMetaDataAcquirerInfo* pInfo, LONG kind, std::wstring& text, std::string& error)
{
    wchar_t probe[1] = {L'\0'};
    ULONG length = 0;
    if (pInfo->GetInfoString(kind, probe, &length) == 1) {
        text.clear();  // an empty text fits a capacity of 0
        return true;
    }
    if (length == 0 || length > 0x100000) {
        error = "GetInfoString(" + std::to_string(kind) + ") refused to report a length";
        return false;
    }
    std::vector<wchar_t> buffer(length + 1, L'\0');
    ULONG capacity = length + 1;
    if (pInfo->GetInfoString(kind, buffer.data(), &capacity) != 1) {
        error = "GetInfoString(" + std::to_string(kind) + ") failed with room for " + std::to_string(length + 1) +
                " code units";
        return false;
    }
    if (buffer[length] != L'\0') {
        error = "GetInfoString(" + std::to_string(kind) + ") left its text unterminated";
        return false;
    }
    text.assign(buffer.data());
    return true;
}

bool ReadInfo(IMetaDataAcquirer* pAcquirer, AcquirerInfo& info, std::string& error)
{
    ComPtr<IMetaDataAcquirerInfo> pInfo;
    const HRESULT hr = pAcquirer->QueryInterface(IID_IMetaDataAcquirerInfo, pInfo.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        error = "the acquirer has no IMetaDataAcquirerInfo: " + HResultText(hr);
        return false;
    }
    return ReadInfoString(pInfo.Get(), MDA_INFO_NAME, info.name, error) &&
           ReadInfoString(pInfo.Get(), MDA_INFO_DESCRIPTION, info.description, error) &&
           ReadInfoString(pInfo.Get(), MDA_INFO_ATTRIBUTE, info.attributeId, error);
}

HRESULT CreateAcquirer(const CLSID& clsid, ComPtr<IMetaDataAcquirer>& pAcquirer)
{
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMetaDataAcquirer,
                            pAcquirer.ReleaseAndGetVoidAddressOf());
}

std::string ClsidText(const CLSID& clsid)
{
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return Utf8(text);
}

}  // namespace

bool FindAcquirer(AcquirerInfo& info, std::string& error)
{
    std::string skipped;
    for (DWORD index = 0;; ++index) {
        CLSID clsid{};
        if (MVEnumCategory(ACQUIRER_CATEGORY, index, &clsid, nullptr, 0) != MVI_OK)
            break;
        ComPtr<IMetaDataAcquirer> pAcquirer;
        const HRESULT hr = CreateAcquirer(clsid, pAcquirer);
        LONG type = 0;
        if (FAILED(hr)) {
            skipped += "; " + ClsidText(clsid) + " cannot be created: " + HResultText(hr);
        } else if (pAcquirer->GetType(&type) != 1 || type != MDA_TYPE_LEVEL) {
            skipped += "; " + ClsidText(clsid) + " is an acquirer of type " + std::to_string(type);
        } else {
            info.clsid = clsid;
            return ReadInfo(pAcquirer.Get(), info, error);
        }
    }
    error = "no level acquirer in " + Utf8(ACQUIRER_CATEGORY) + skipped +
            " (register the module first: orlo-host register DIR)";
    return false;
}

void AcquireTrack(const AcquirerInfo& acquirer, const std::wstring& path, const std::wstring& key,
                  const AcquireOptions& options, TrackOutcome& outcome)
{
    outcome = TrackOutcome{};
    std::string& error = outcome.error;
    if (!ReadWavInfo(path, outcome.wav, error))
        return;
    if (key.empty() || key.size() > MAX_KEY_CHARS) {
        error = "the key must have 1 to " + std::to_string(MAX_KEY_CHARS) + " characters, not " +
                std::to_string(key.size());
        return;
    }

    double t0 = NowSeconds();
    ComPtr<IMetaDataAcquirer> pAcquirer;
    ComPtr<IBaseFilter> pFilter;
    if (options.withFilter) {
        HRESULT hr = CreateAcquirer(acquirer.clsid, pAcquirer);
        if (FAILED(hr)) {
            error = "cannot create the acquirer " + ClsidText(acquirer.clsid) + ": " + HResultText(hr);
            return;
        }
        AcquirerInfo info;
        if (!ReadInfo(pAcquirer.Get(), info, error))
            return;
        if (info.attributeId != acquirer.attributeId) {
            error = "the acquirer now reports attribute " + Utf8(info.attributeId) + " in place of " +
                    Utf8(acquirer.attributeId);
            return;
        }
        if (pAcquirer->SetProperty(MDA_PROPERTY_TRACKKEY, const_cast<wchar_t*>(key.c_str())) != 1) {
            error = "the acquirer refused the key";
            return;
        }
        LONG duration = outcome.wav.durationSeconds;
        if (pAcquirer->SetProperty(MDA_PROPERTY_DURATION, &duration) != 1) {
            // The acquirer takes no zero duration; the media library goes on regardless.
            outcome.note = "shorter than one second: nothing measured";
        }
        hr = pAcquirer.As(&pFilter);
        if (FAILED(hr)) {
            error = "the acquirer is no DirectShow filter: " + HResultText(hr);
            return;
        }
    }

    CBufferProbe probe;
    std::string what;
    if (options.probeBuffers && !options.withFilter) {
        const HRESULT hr = probe.Create(what);
        if (FAILED(hr)) {
            error = what + ": " + HResultText(hr);
            return;
        }
    }
    CPlaybackGraph graph;
    HRESULT hr = options.withFilter ? graph.Build(path, pFilter.Get(), L"Orlo Metadata", what)
                                    : graph.Build(path, probe.Filter(), L"Sample Grabber", what);
    if (FAILED(hr)) {
        error = what + ": " + HResultText(hr);
        return;
    }
    double t1 = NowSeconds();
    outcome.times.setup = t1 - t0;
    long code = 0;
    hr = graph.Play(options.timeoutMs, code, what);
    outcome.times.run = NowSeconds() - t1;
    if (hr == S_FALSE) {
        error = "playback did not complete within " + std::to_string(options.timeoutMs / 1000) + " s";
        return;
    }
    if (FAILED(hr)) {
        error = what + ": " + HResultText(hr);
        return;
    }
    if (code != EC_COMPLETE) {
        error = "playback ended with event " + std::to_string(code) + " in place of EC_COMPLETE";
        return;
    }
    graph.Clear();
    if (!options.withFilter) {
        if (probe.Filter())
            outcome.bufferSizes = probe.Sizes();
        outcome.ok = true;
        return;
    }

    t1 = NowSeconds();
    const LONG acquired = pAcquirer->Acquire();
    outcome.times.acquire = NowSeconds() - t1;
    pFilter.Reset();
    pAcquirer.Reset();
    if (acquired != 1) {
        error = outcome.note.empty() ? AcquireFailure(outcome.wav) : "Acquire stored nothing (" + outcome.note + ")";
        return;
    }

    t1 = NowSeconds();
    CTrackReader reader;
    const std::wstring database = DatabaseFilePath();
    if (!reader.Open(database, error)) {
        error = "stored, but " + error;
        return;
    }
    const ReadStatus status = reader.Read(key, acquirer.attributeId.c_str(), outcome.stored, error);
    outcome.times.readBack = NowSeconds() - t1;
    if (status == ReadStatus::NoTrack || status == ReadStatus::NoProfile) {
        error = "Acquire reported success, but " + Utf8(database) + " holds no profile for the key";
        return;
    }
    if (status != ReadStatus::Found) {
        error = "stored, but " + error;
        return;
    }
    if (!outcome.stored.hasDate) {
        error = "Acquire reported success, but the track has no acquisition date";
        return;
    }
    if (outcome.note.empty() && outcome.stored.profile.version == 0)
        outcome.note = "nothing measured";
    outcome.ok = true;
}
