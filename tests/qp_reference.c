/* The QP reference of the tests: a plain sequential decode of the first video stream on one
 * thread with the loop filter skipped, as `ffmpeg -threads 1 -skip_loop_filter all` makes
 * it, printing what FFmpeg exports with every picture it outputs, in output order. The
 * tests build it against the same FFmpeg as the `ffmpeg` command-line tool (tests/reference.py).
 *
 *   qp_reference FILE
 *
 * Two lines per picture:
 *
 *   PIX_FMT WIDTH HEIGHT CROP_LEFT CROP_TOP CROP_RIGHT CROP_BOTTOM KEY PICT_TYPE QP CB CR MB_COLS MB_ROWS
 *   the QP of each macroblock of the coded picture, row by row
 *
 * PIX_FMT is FFmpeg's name of the picture's format, WIDTH x HEIGHT its coded size, and the
 * crop fields place the visible window in it. A macroblock's QP is the picture's QP plus
 * its block's delta, clamped to 0..63, and -1 where no block was exported; CB and CR are
 * the chroma QP offsets (delta_qp[1][0] and delta_qp[2][0]). A picture without encoding
 * parameters prints QP, CB and CR as 0 and a map of -1. Exits with 1 and a message on
 * stderr when the file or its decoder cannot be opened; a damaged packet is left to the
 * decoder, as the CLI leaves it.
 */
#include <stdio.h>
#include <stdlib.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>
#include <libavutil/video_enc_params.h>

static void die(const char* what, int err) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = "";
    if (err < 0) av_strerror(err, reason, sizeof reason);
    fprintf(stderr, "qp_reference: %s %s\n", what, reason);
    exit(1);
}

static int is_key(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY /* FFmpeg 6.1 on */
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame;
#endif
}

static void print_picture(const AVFrame* frame) {
    const int cols = (frame->width + 15) / 16, rows = (frame->height + 15) / 16;
    const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
    const AVVideoEncParams* par = sd ? (const AVVideoEncParams*)sd->data : NULL;
    signed char* map = malloc((size_t)cols * rows + 1);
    if (!map) die("out of memory", 0);
    for (int i = 0; i < cols * rows; ++i) map[i] = -1;
    for (unsigned i = 0; par && i < par->nb_blocks; ++i) {
        const AVVideoBlockParams* b = av_video_enc_params_block((AVVideoEncParams*)par, i);
        const int w = b->w > 0 ? b->w : 16, h = b->h > 0 ? b->h : 16;
        const int x = b->src_x / w, y = b->src_y / h;
        if (x < 0 || x >= cols || y < 0 || y >= rows) continue;
        const long qp = (long)par->qp + b->delta_qp;
        map[y * cols + x] = (signed char)(qp < 0 ? 0 : qp > 63 ? 63 : qp);
    }
    const char* format = av_get_pix_fmt_name((enum AVPixelFormat)frame->format);
    printf("%s %d %d %zu %zu %zu %zu %d %c %d %d %d %d %d\n", format ? format : "none", frame->width,
           frame->height, frame->crop_left, frame->crop_top, frame->crop_right, frame->crop_bottom, is_key(frame),
           av_get_picture_type_char(frame->pict_type), par ? par->qp : 0, par ? par->delta_qp[1][0] : 0,
           par ? par->delta_qp[2][0] : 0, cols, rows);
    for (int i = 0; i < cols * rows; ++i) printf(i ? " %d" : "%d", map[i]);
    printf("\n");
    free(map);
}

static void drain(AVCodecContext* dec, AVFrame* frame) {
    while (avcodec_receive_frame(dec, frame) == 0) {
        print_picture(frame);
        av_frame_unref(frame);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: qp_reference FILE\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* fmt = NULL;
    int err = avformat_open_input(&fmt, argv[1], NULL, NULL);
    if (err < 0) die("cannot open", err);
    if ((err = avformat_find_stream_info(fmt, NULL)) < 0) die("no stream info", err);
    /* The first video stream, as the CLI's -map 0:v:0 and the module pick it. */
    int stream = -1;
    for (unsigned i = 0; i < fmt->nb_streams && stream < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = (int)i;
    if (stream < 0) die("no video stream", 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    if (!codec) die("no decoder", 0);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    if (!dec) die("out of memory", 0);
    if ((err = avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar)) < 0) die("bad parameters", err);
    dec->pkt_timebase = fmt->streams[stream]->time_base;
    dec->thread_count = 1;
    dec->skip_loop_filter = AVDISCARD_ALL;
    dec->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    /* The crop is printed, not applied: the window's offset places the macroblocks in it. */
    dec->apply_cropping = 0;
    if ((err = avcodec_open2(dec, codec, NULL)) < 0) die("cannot open the decoder", err);

    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!pkt || !frame) die("out of memory", 0);
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            /* A packet the decoder rejects is skipped, as the CLI skips it. */
            (void)avcodec_send_packet(dec, pkt);
            drain(dec, frame);
        }
        av_packet_unref(pkt);
    }
    (void)avcodec_send_packet(dec, NULL);  /* enters draining mode; fails only if already in it */
    drain(dec, frame);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return 0;
}
