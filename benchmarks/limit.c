/* What FFmpeg's decoder alone costs, with the decoder settings of a morvane session and
 * no copy of any picture: the floor the module is measured against.
 *
 *   limit [-c COPY] seq FILE         every frame in decode order, drained at the end
 *   limit [-c COPY] random FILE I... per display index I: seek to its key frame as the
 *                                    session does, decode until that picture comes out
 *   limit open FILE N                N times: open, probe, open the decoder, demux every
 *                                    packet once and rewind
 *   limit [-c COPY] clips FILE N K   K times: open, decode the first N pictures, close: a
 *                                    session per short clip, as a DataLoader opens them
 *
 * -t THREADS sets the decoder's thread count (default 0: FFmpeg's choice).
 *
 * With -c once each picture received has its visible planes copied once into one reused
 * buffer: the one copy the module's API promises, and so the limit it can reach. With
 * -c 1 each picture is instead copied whole (rows with their padding) into a ring of 64
 * plane buffers, as into a frame cache of copies; with -c 2 also on into one reused
 * buffer, as into the array handed out. That is what such copies alone cost here.
 *
 * Prints one JSON object on stdout. Times are wall-clock seconds (CLOCK_MONOTONIC). In seq
 * mode "steady_seconds" is the time from the 100th picture received to the end, once a
 * cache of 64 would be full and the pages of every buffer are in. "minflt" (seq and clips)
 * counts the page faults of the decoding alone (getrusage), opening left out.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* CPU time of the calling thread: the decoder's frame threads do the decoding, this
 * thread only feeds them, so its time per frame is a floor no caller can go below. */
static double thread_cpu(void) {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static long minor_faults(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

static long peak_rss_kb(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static void die(const char* what) {
    fprintf(stderr, "limit: %s\n", what);
    exit(1);
}

static int threads = 0;

typedef struct {
    AVFormatContext* fmt;
    AVCodecContext* dec;
    int stream;
} Input;

/* The session's open sequence: file protocol only, other streams discarded, probing at
 * log level fatal, the first video stream, and the session's decoder settings. */
static void open_input(Input* in, const char* path) {
    AVDictionary* opts = NULL;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    in->fmt = NULL;
    if (avformat_open_input(&in->fmt, path, NULL, &opts) < 0) die("cannot open input");
    av_dict_free(&opts);
    for (unsigned i = 0; i < in->fmt->nb_streams; ++i)
        if (in->fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) in->fmt->streams[i]->discard = AVDISCARD_ALL;
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    if (avformat_find_stream_info(in->fmt, NULL) < 0) die("cannot find stream info");
    av_log_set_level(level);
    in->stream = -1;
    for (unsigned i = 0; i < in->fmt->nb_streams && in->stream < 0; ++i)
        if (in->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) in->stream = (int)i;
    if (in->stream < 0) die("no video stream");
    const AVCodecParameters* par = in->fmt->streams[in->stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) die("no decoder");
    in->dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(in->dec, par);
    in->dec->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    /* LIMIT_LOOP_FILTER=1: the deblocking filter on, as a session of loop_filter "apply". */
    in->dec->skip_loop_filter = getenv("LIMIT_LOOP_FILTER") ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    in->dec->thread_count = threads; /* thread_type keeps its default: frame and slice threads */
    if (avcodec_open2(in->dec, codec, NULL) < 0) die("cannot open decoder");
}

static void close_input(Input* in) {
    avcodec_free_context(&in->dec);
    avformat_close_input(&in->fmt);
}

/* The frame index: per display frame its pts and the pts of the key frame to seek to.
 * A leading picture of an open GOP (after its key packet in decode order, displayed
 * before it) belongs to the previous key frame, as in the session's index. */
typedef struct {
    int64_t pts, key;
} Frame;

static int by_pts(const void* a, const void* b) {
    const Frame *x = a, *y = b;
    if (x->pts != y->pts) return x->pts < y->pts ? -1 : 1;
    return x->key < y->key ? -1 : x->key > y->key; /* qsort is not stable; ties are rare */
}

static int64_t demux_index(Input* in, Frame** out) {
    AVPacket* pkt = av_packet_alloc();
    size_t n = 0, cap = 1024;
    Frame* frames = malloc(cap * sizeof *frames);
    int64_t key = AV_NOPTS_VALUE, previous_key = AV_NOPTS_VALUE;
    while (av_read_frame(in->fmt, pkt) >= 0) {
        if (pkt->stream_index == in->stream && pkt->pts != AV_NOPTS_VALUE) {
            if (key == AV_NOPTS_VALUE) key = previous_key = pkt->pts;
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                previous_key = key;
                key = pkt->pts;
            }
            if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                if (n == cap) frames = realloc(frames, (cap *= 2) * sizeof *frames);
                frames[n].pts = pkt->pts;
                frames[n].key = !(pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts < key ? previous_key : key;
                ++n;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    qsort(frames, n, sizeof *frames, by_pts);
    size_t m = 0;
    for (size_t k = 0; k < n; ++k)
        if (m == 0 || frames[m - 1].pts != frames[k].pts) frames[m++] = frames[k];
    *out = frames;
    return (int64_t)m;
}

static void rewind_input(Input* in, int64_t ts) {
    av_seek_frame(in->fmt, in->stream, ts, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(in->dec);
}

/* For -c: a ring of 64 plane buffers and one output buffer. */
enum { COPY_NONE, COPY_RING, COPY_RING_OUT, COPY_ONCE };
static int copies = COPY_NONE;
static uint8_t* ring[64][3];
static uint8_t* out_buffer[3];
static size_t out_size[3];

/* The one copy: the visible samples of each plane, row by row, into a reused buffer. */
static void copy_visible(const AVFrame* frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(frame->format);
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    for (int p = 0; p < 3 && frame->data[p]; ++p) {
        const int sw = p ? desc->log2_chroma_w : 0, sh = p ? desc->log2_chroma_h : 0;
        const size_t row = (size_t)AV_CEIL_RSHIFT(frame->width, sw) * bytes;
        const int rows = AV_CEIL_RSHIFT(frame->height, sh);
        if (out_size[p] < row * rows) {
            free(out_buffer[p]);
            out_buffer[p] = malloc(out_size[p] = row * rows);
        }
        for (int r = 0; r < rows; ++r) memcpy(out_buffer[p] + r * row, frame->data[p] + (size_t)r * frame->linesize[p], row);
    }
}

static void copy_planes(const AVFrame* frame) {
    static int64_t k = 0; /* slots are taken in turn across requests, as a FIFO cache does */
    ++k;
    for (int p = 0; p < 3 && frame->data[p]; ++p) {
        const int rows = p ? (frame->height + 1) >> 1 : frame->height; /* 4:2:0 */
        const size_t n = (size_t)frame->linesize[p] * rows;
        uint8_t** slot = &ring[k % 64][p];
        if (!*slot) *slot = malloc(n);
        memcpy(*slot, frame->data[p], n);
        if (copies != COPY_RING_OUT) continue;
        if (!out_buffer[p]) out_buffer[p] = malloc(n);
        memcpy(out_buffer[p], *slot, n);
    }
}

/* When the 100th picture came out, for the steady state of seq mode. */
static int64_t received = 0;
static double at_100 = 0;

/* Receives what the decoder has ready. Returns 1 once a picture of pts `want` came out. */
static int receive(Input* in, AVFrame* frame, int64_t want, int64_t* count) {
    int found = 0;
    while (avcodec_receive_frame(in->dec, frame) >= 0) {
        if (copies == COPY_ONCE) copy_visible(frame);
        else if (copies) copy_planes(frame);
        ++*count;
        if (++received == 100) at_100 = now();
        if (frame->pts == want) found = 1;
        av_frame_unref(frame);
    }
    return found;
}

static int64_t packets_sent = 0;

/* Decodes from the current position until the picture of pts `want` comes out (or, for
 * `want` AV_NOPTS_VALUE, to the end, or `most` pictures if positive). Returns the number
 * of pictures received. */
static int64_t decode_until(Input* in, int64_t want, int64_t most) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t count = 0;
    int found = 0;
    while (!found && !(most > 0 && count >= most)) {
        if (av_read_frame(in->fmt, pkt) < 0) {
            if (avcodec_send_packet(in->dec, NULL) >= 0) found = receive(in, frame, want, &count);
            break;
        }
        if (pkt->stream_index != in->stream) {
            av_packet_unref(pkt);
            continue;
        }
        const int sent = avcodec_send_packet(in->dec, pkt);
        ++packets_sent;
        av_packet_unref(pkt);
        if (sent >= 0) found = receive(in, frame, want, &count);
    }
    if (want != AV_NOPTS_VALUE && !found) die("picture not found");
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return count;
}

static void print_times(const char* name, const double* t, int n) {
    printf("\"%s\": [", name);
    for (int i = 0; i < n; ++i) printf("%s%.9f", i ? ", " : "", t[i]);
    printf("]");
}

int main(int argc, char** argv) {
    while (argc > 2 && (!strcmp(argv[1], "-c") || !strcmp(argv[1], "-t"))) {
        if (!strcmp(argv[1], "-c")) copies = !strcmp(argv[2], "once") ? COPY_ONCE : atoi(argv[2]);
        else threads = atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) die("usage: limit [-c once|1|2] [-t THREADS] seq|random|open|clips FILE [ARGS]");
    const char* mode = argv[1];
    const char* path = argv[2];
    Input in;
    printf("{\"ffmpeg\": \"%s\", ", av_version_info());

    if (!strcmp(mode, "seq")) {
        open_input(&in, path);
        const long f0 = minor_faults();
        const double t0 = now(), c0 = thread_cpu();
        const int64_t frames = decode_until(&in, AV_NOPTS_VALUE, 0);
        const double t1 = now(), c1 = thread_cpu();
        printf("\"frames\": %lld, \"seconds\": %.9f, \"steady_seconds\": %.9f, \"thread_cpu_seconds\": %.9f, "
               "\"threads\": %d, \"minflt\": %ld, ", (long long)frames, t1 - t0, t1 - at_100, c1 - c0,
               in.dec->thread_count, minor_faults() - f0);
        close_input(&in);
    } else if (!strcmp(mode, "clips")) {
        const int64_t most = argc > 3 ? atoll(argv[3]) : 32;
        const int count = argc > 4 ? atoi(argv[4]) : 1;
        int64_t frames = 0;
        long faults = 0;
        double seconds = 0;
        for (int k = 0; k < count; ++k) {
            open_input(&in, path);
            const long f0 = minor_faults();
            const double t0 = now();
            frames += decode_until(&in, AV_NOPTS_VALUE, most);
            close_input(&in);
            seconds += now() - t0;
            faults += minor_faults() - f0;
        }
        printf("\"frames\": %lld, \"seconds\": %.9f, \"minflt\": %ld, ", (long long)frames, seconds, faults);
    } else if (!strcmp(mode, "random")) {
        open_input(&in, path);
        Frame* frames;
        const int64_t n = demux_index(&in, &frames);
        rewind_input(&in, frames[0].key);
        const int count = argc - 3;
        double* t = malloc(sizeof(double) * (count > 0 ? count : 1));
        for (int k = 0; k < count; ++k) {
            const long idx = strtol(argv[3 + k], NULL, 10);
            if (idx < 0 || idx >= n) die("index out of range");
            const double t0 = now();
            rewind_input(&in, frames[idx].key);
            decode_until(&in, frames[idx].pts, 0);
            t[k] = now() - t0;
        }
        print_times("seconds", t, count);
        printf(", \"num_frames\": %lld, ", (long long)n);
        free(t);
        free(frames);
        close_input(&in);
    } else if (!strcmp(mode, "open")) {
        const int count = argc > 3 ? atoi(argv[3]) : 1;
        double* t = malloc(sizeof(double) * (count > 0 ? count : 1));
        for (int k = 0; k < count; ++k) {
            const double t0 = now();
            open_input(&in, path);
            Frame* frames;
            demux_index(&in, &frames);
            rewind_input(&in, 0);
            t[k] = now() - t0;
            free(frames);
            close_input(&in);
        }
        print_times("seconds", t, count);
        printf(", ");
        free(t);
    } else {
        die("unknown mode");
    }
    printf("\"packets_sent\": %lld, \"peak_rss_kb\": %ld}\n", (long long)packets_sent, peak_rss_kb());
    return 0;
}
