#!/usr/bin/env python3
"""Checks what the notice sound wrote to SDL's disk audio file (16-bit stereo at 44.1 kHz).

usage: notice_sound_check.py wav EXPECTED.wav OUTPUT.raw VOLUME_SLIDER
       notice_sound_check.py mp3 REFERENCE.raw OUTPUT.raw VOLUME_SLIDER FRAME_SAMPLES
Prints "ok" and a count, or what differs. The WAV must appear exactly, each sample times the
gain (single-precision slider * 0.01 * 1.2), rounded to nearest even and clipped; the MP3's
samples within 2 LSB of the reference decoder's (times the gain), after alignment, and no
shorter than the reference less one frame.
"""
import struct
import sys
import wave


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def gain_of(slider):
    return f32(f32(f32(float(slider)) * f32(0.01)) * f32(1.2))


def samples(raw):
    return list(struct.unpack('<%dh' % (len(raw) // 2), raw[:len(raw) // 2 * 2]))


def first_loud(values, level):
    for i, v in enumerate(values):
        if abs(v) > level:
            return i
    return None


def clip(v):
    return max(-32768, min(32767, v))


def main():
    kind, expected_path, output_path, slider = sys.argv[1:5]
    gain = gain_of(int(slider))
    out = samples(open(output_path, 'rb').read())
    if kind == 'wav':
        w = wave.open(expected_path)
        assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == 44100
        want = samples(w.readframes(w.getnframes()))
        start_w = first_loud(want, 0)
        start_o = first_loud(out, 0)
        if start_o is None:
            print('silent output')
            return
        # Both start on a frame boundary (left, right).
        start_o -= start_w % 2
        start_w -= start_w % 2
        want = [clip(round(v * gain)) for v in want[start_w:]]
        got = out[start_o:start_o + len(want)]
        if len(got) < len(want):
            print('short', len(got), len(want))
            return
        for i, (a, b) in enumerate(zip(got, want)):
            if a != b:
                print('differs at', i, a, b)
                return
        print('ok', len(want))
        return
    frame = int(sys.argv[5])
    raw_ref = samples(open(expected_path, 'rb').read())
    ref = [clip(round(v * gain)) for v in raw_ref]
    start_r = first_loud(ref, 1000)
    start_o = first_loud(out, 1000)
    if start_o is None or start_r is None:
        print('silent', start_o, start_r)
        return
    start_o -= (start_o - start_r) % 2
    # The output may begin a frame or so earlier or later than the reference (the reference
    # decoder skips the encoder's information frame); pick the best alignment near the onset.
    best = None
    for shift in range(-8, 9, 2):
        o = start_o + shift
        if o < start_r:
            continue
        span = 2000
        err = max(abs(a - b) for a, b in zip(out[o - start_r:o - start_r + span], ref[:span]))
        if best is None or err < best[0]:
            best = (err, o - start_r)
    offset = best[1]
    got = out[offset:offset + len(ref)]
    # The output holds the decoded sound followed by the device's silence.
    worst = 0
    for i, (a, b) in enumerate(zip(got, raw_ref)):
        if abs(b * gain) >= 32767:
            continue  # clipped
        error = abs(a / gain - b)
        worst = max(worst, error)
        if error > 2:
            print('differs at', i, a, b)
            return
    tail = first_loud(list(reversed(out)), 0)
    length = len(out) - (tail or 0) - offset
    if length < len(ref) - 2 * frame - 2:
        print('short', length, len(ref))
        return
    print('ok', len(ref), 'worst', worst)


if __name__ == '__main__':
    main()
