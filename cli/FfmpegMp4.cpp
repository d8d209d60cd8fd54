// An MP4's AAC or ALAC track opened by its own sample table, without the demuxer, whose index of
// every sample would hold some 130 MB for ten hours: the decoder gets the same configuration
// and the same packets, with the same timestamps, discard flags and skip as the demuxer gives.
#include "FfmpegPackets.h"

#include <climits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// The decoder's parameters as the demuxer gives them from the sample description.
struct Parameters {
    AVCodecParameters* par = avcodec_parameters_alloc();
    explicit Parameters(const Mp4Track& t)
    {
        if (par == nullptr)
            throw std::bad_alloc();
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = t.codec == Mp4Track::Codec::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_ALAC;
        par->sample_rate = static_cast<int>(t.sampleRate);
        av_channel_layout_default(&par->ch_layout, static_cast<int>(t.channels));
        par->bits_per_coded_sample = static_cast<int>(t.sampleBits);
        par->extradata = static_cast<uint8_t*>(av_mallocz(t.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr)
            throw std::bad_alloc();
        std::memcpy(par->extradata, t.config.data(), t.config.size());
        par->extradata_size = static_cast<int>(t.config.size());
    }
    ~Parameters() { avcodec_parameters_free(&par); }
    Parameters(const Parameters&) = delete;
    Parameters& operator=(const Parameters&) = delete;
};

}  // namespace

FfmpegSource::Table FfmpegSource::OpenSampleTable(const std::string& path, std::string& error)
{
    auto table = std::make_unique<Mp4SampleTable>();
    std::string why;
    switch (table->Open(path, why)) {
    case Mp4Reading::Read:
        break;
    case Mp4Reading::Damaged:
        // Its packets are not where the table says, or not all it lists: read from start to end.
        notes_.push_back("its sample table does not add up (" + why + "): every packet decoded");
        return Table::Damaged;
    default:
        return Table::Other;
    }
    const Mp4Track& t = table->Track();
    const AVInputFormat* mov = av_find_input_format("mov");
    if (mov == nullptr || t.channels < 1 || t.channels > 2 || t.editStart > INT32_MAX ||
        !OpenDecoder(Parameters(t).par, mov, error) || codec_->sample_rate != static_cast<int>(t.timescale))
        return Table::Other;
    timeBase_[0] = 1;
    timeBase_[1] = static_cast<int>(t.timescale);
    format_.declaredFrames = format_.frames = table->Duration();
    sparse_ = true;
    packets_ = std::make_unique<Packets>();
    Packets& p = *packets_;
    p.rate = AVRational{1, format_.sampleRate};
    // The first packet carries the edit's start for the decoder to skip.
    const Mp4SampleTable::Sample s = table->At(0);
    Packets::Entry first = Packets::Mp4Entry(s);
    if (t.edited && t.editStart > 0) {
        first.whole = av_packet_alloc();
        if (first.whole == nullptr || av_new_packet(first.whole, first.size) < 0)
            throw std::bad_alloc();
        std::memcpy(first.whole->data, table->Data().Bytes(s.offset, s.size), s.size);
        uint8_t* side = av_packet_new_side_data(first.whole, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (side == nullptr)
            throw std::bad_alloc();
        AV_WL32(side, static_cast<uint32_t>(t.editStart));
        first.whole->pts = first.whole->dts = s.time;
        first.whole->duration = s.duration;
        first.whole->flags = first.flags;
    }
    p.list.push_back(first);
    p.start.push_back(s.time);
    p.mp4 = std::move(table);
    std::string ends;
    if (!FindEnds(ends))
        return Table::Other;  // the demuxer's reading may yet decode
    return Table::Opened;
}

// Back to a source of nothing opened, for another way to open the file; its notes kept.
void FfmpegSource::Restart()
{
    std::vector<std::string> notes = std::move(notes_);
    packets_.reset();
    Close();
    sparse_ = ended_ = drained_ = baseKnown_ = fromStart_ = misplaced_ = false;
    position_ = framesDecoded_ = base_ = counted_ = pendingStart_ = 0;
    pending_.clear();
    format_ = AudioFormat{};
    notes_ = std::move(notes);
}
