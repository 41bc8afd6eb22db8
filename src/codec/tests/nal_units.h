// Packets of NAL units for the scan's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "index/stream_analysis.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace morvane {

// The units, each after its big-endian length of `size` bytes (mp4's, Matroska's framing).
inline std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>>& units, int size) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& u : units) {
        for (int b = size - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(u.size() >> (8 * b)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The units, each after a four-byte start code (MPEG-TS's, raw streams' framing).
inline std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// What StreamScanner records of each packet of a stream of `codec_id` without extradata,
// progressive, timestamps in decode order.
inline std::vector<PacketFacts> scan_packets(const Codec& codec, AVCodecID codec_id,
                                             const std::vector<std::vector<uint8_t>>& packets) {
    AVCodecParameters* par = avcodec_parameters_alloc();
    par->codec_id = codec_id;
    par->field_order = AV_FIELD_PROGRESSIVE;
    std::vector<PacketFacts> facts;
    {
        StreamScanner scanner(codec, par);
        AVPacket* pkt = av_packet_alloc();
        for (size_t k = 0; k < packets.size(); ++k) {
            std::vector<uint8_t> data = packets[k];
            pkt->data = data.data();
            pkt->size = static_cast<int>(data.size());
            pkt->pts = static_cast<int64_t>(k);
            scanner.add(pkt);
        }
        av_packet_free(&pkt);
        facts = scanner.facts();
    }
    avcodec_parameters_free(&par);
    return facts;
}

}  // namespace morvane
