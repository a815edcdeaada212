// Batch buffers: the chunk format, the four builders and the parser.
//
// A chunk starts with an 8-byte header: bits 0-5 the kind, bits 6-25 a payload (a job's
// instance id, or bits 32-51 of a job's flags), bits 26-31 left as the buffer held them, then
// a 32-bit size. A batch is a run of jobs (a header whose size is the length of the body of
// chunks behind it) and inline-data chunks. The parser reads the batch chunk by chunk through
// checked copies and copies each job's input in bounded steps, so neither a bad address nor a
// size field of several GiB can fault or make an allocation larger than what can be read.

#include "core/libraries/ajm/ajm_batch.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include <algorithm>
#include <cstring>
#include <span>

namespace Libraries::Ajm {

namespace {

// The six-bit kind and the 20-bit payload fill the low 26 bits of a header word, and this mask is
// what remains above them.
constexpr u32 HeaderKeptBits = 0xFC000000u;
// The most that AppendInput grows its vector by before the next checked copy has to succeed.
constexpr u64 InputCopyStep = 1ULL << 20;
// An entry is 16 bytes, so ReadList allocates at most 1 MiB for a count that comes straight from
// the caller.
constexpr u64 MaxListEntries = 1ULL << 16;

// A payload is cut to 20 bits before it is shifted above the kind: kind 4 with payload 0x2000
// gives 0x80004. The statistics instance id 0x80000 still fits, as the highest payload bit.
u32 HeaderWord(ChunkIdent ident, u32 payload) {
    return static_cast<u32>(ident) | ((payload & 0xFFFFFu) << 6);
}

/// Collects the chunks of one builder call in host memory, then writes them out at once.
class ChunkWriter {
public:
    // The offset of each header is noted so that Commit can find the words whose top bits it has
    // to merge. Any header written past this method would lose those bits of the buffer.
    void Header(ChunkIdent ident, u32 payload, u32 size) {
        headers.push_back(bytes.size());
        Put32(HeaderWord(ident, payload));
        Put32(size);
    }
    // Here the size field holds the length of the buffer pointed to, not the length of the chunk.
    // The parser therefore has to know from the kind that eight more bytes follow the header.
    void Chunk(ChunkIdent ident, u32 payload, u32 size, u64 address) {
        Header(ident, payload, size);
        Put64(address);
    }
    void Put32(u32 value) { Append(&value, sizeof(value)); }
    void Put64(u64 value) { Append(&value, sizeof(value)); }
    void Append(const void* data, std::size_t size) {
        const auto* p = static_cast<const u8*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    // Patches the second word of a header already collected, for a length that is known only once
    // the body is complete. The offset must be that of a header in bytes.
    void SetSize(std::size_t header_offset, u32 size) {
        std::memcpy(bytes.data() + header_offset + 4, &size, sizeof(size));
    }
    std::size_t Size() const { return bytes.size(); }

    /// Writes the chunks at buffer, keeping the top six bits of each header word the buffer
    /// held. Returns the address after them, or 0 when the buffer cannot be read and written.
    u64 Commit(u64 buffer) {
        // The whole target range is read first, both to get the old header bits and to find an
        // unreadable buffer before anything is written to it.
        std::vector<u8> old(bytes.size());
        auto* target = reinterpret_cast<void*>(buffer);
        if (buffer == 0 || !Core::CopyFromGuest(old.data(), target, old.size())) {
            LOG_ERROR(Lib_Ajm, "batch buffer {:#x} cannot be read", buffer);
            return 0;
        }
        // Only header words are merged; sizes and addresses go out as built. An old word
        // 0xA8000001 and a new word 0x00080004 give 0xA8080004.
        for (const std::size_t at : headers) {
            u32 old_word = 0;
            u32 word = 0;
            std::memcpy(&old_word, old.data() + at, 4);
            std::memcpy(&word, bytes.data() + at, 4);
            word = (word & ~HeaderKeptBits) | (old_word & HeaderKeptBits);
            std::memcpy(bytes.data() + at, &word, 4);
        }
        if (!Core::CopyToGuest(target, bytes.data(), bytes.size())) {
            LOG_ERROR(Lib_Ajm, "batch buffer {:#x} cannot be written", buffer);
            return 0;
        }
        return buffer + bytes.size();
    }

private:
    std::vector<u8> bytes;
    std::vector<std::size_t> headers;
};

/// The payload bits 13-15 carry flag bits 45-47; the size field the low 32 bits.
u32 FlagsPayload(u64 flags) {
    // Stream flag bit 47 becomes payload bit 15, or 0x8000. ParseJobBody reverses this by shifting
    // the payload left by 32. Bits 52-63 have no place in a chunk, and the masks the builders
    // apply clear them beforehand.
    return static_cast<u32>((flags >> 32) & 0xFFFFFu);
}

// Must come first on a fresh writer, because EndJob patches the size of the header at offset 0.
// The zero size is a placeholder until then, and a zero return address produces no chunk at all.
void BeginJob(ChunkWriter& w, u32 instance_id, u64 return_address) {
    w.Header(ChunkIdent::JobHeader, instance_id, 0);
    if (return_address != 0) {
        w.Chunk(ChunkIdent::ReturnAddress, 0, 0, return_address);
    }
}

u64 EndJob(ChunkWriter& w, u64 buffer) {
    // The job's size leaves out its own 8-byte header. A run job with one input, one output and no
    // return address has 8 + 16 + 8 + 16 + 16 = 64 bytes, so 56 is stored.
    w.SetSize(0, static_cast<u32>(w.Size() - 8));
    return w.Commit(buffer);
}

// Copies a guest array of address and size pairs into host memory. A count of zero succeeds
// without looking at the pointer, so a null list is fine then; a null list with entries fails.
bool ReadList(u64 list, u64 count, std::vector<AjmBuffer>& out) {
    if (count > MaxListEntries) {
        LOG_ERROR(Lib_Ajm, "buffer list of {} entries refused", count);
        return false;
    }
    out.resize(count);
    if (count != 0 &&
        (list == 0 || !Core::CopyFromGuest(out.data(), reinterpret_cast<const void*>(list),
                                           count * sizeof(AjmBuffer)))) {
        LOG_ERROR(Lib_Ajm, "buffer list {:#x} cannot be read", list);
        return false;
    }
    return true;
}

// Shared by the plain and the split run builders, which differ only in how many buffers they pass.
// The inputs keep their list order, which matters because the parser joins them into one run of
// bytes.
u64 RunJob(u64 buffer, u32 instance_id, u64 flags, std::span<const AjmBuffer> inputs,
           std::span<const AjmBuffer> outputs, u64 output_control, u64 output_control_size,
           u64 return_address) {
    ChunkWriter w;
    BeginJob(w, instance_id, return_address);
    for (const AjmBuffer& in : inputs) {
        w.Chunk(ChunkIdent::InputBuffer, 0, static_cast<u32>(in.size), in.address);
    }
    // The run mask lets bits 0-12 and 45-47 through. The reset, init and resample flags (bits
    // 13-15) are dropped here and can reach a job only through the control builder.
    const u64 masked = flags & RunFlagsMask;
    w.Header(ChunkIdent::RunFlags, FlagsPayload(masked), static_cast<u32>(masked));
    for (const AjmBuffer& out : outputs) {
        w.Chunk(ChunkIdent::OutputBuffer, 0, static_cast<u32>(out.size), out.address);
    }
    w.Chunk(ChunkIdent::OutputControl, 0, static_cast<u32>(output_control_size), output_control);
    return EndJob(w, buffer);
}

/// Reads chunks of the batch through checked copies; every read stays before end.
class BatchReader {
public:
    struct Chunk {
        ChunkIdent ident;
        u32 payload;
        u32 size;
        u64 address; // the 64-bit word after the header, for 16-byte chunks
        u64 next;    // where the chunk after this one starts
    };

    explicit BatchReader(u64 end_) : end{end_} {}

    // The test against end comes before the subtraction, which would otherwise wrap for a position
    // past it. The returned next points just behind the header: that is the body of a job or of
    // inline data, and the address word of a 16-byte chunk.
    std::optional<Chunk> Header(u64 at) const {
        u32 words[2];
        if (at > end || end - at < 8 ||
            !Core::CopyFromGuest(words, reinterpret_cast<const void*>(at), 8)) {
            return std::nullopt;
        }
        return Chunk{static_cast<ChunkIdent>(words[0] & 0x3F), (words[0] >> 6) & 0xFFFFF, words[1],
                     0, at + 8};
    }

    /// Reads the address word of a 16-byte chunk (within limit).
    bool Address(Chunk& chunk, u64 limit) const {
        // The limit is the end of the job's body, which may lie well before the end of the batch,
        // so the constructor's bound alone would let a chunk read into the next job.
        if (limit < chunk.next || limit - chunk.next < 8 ||
            !Core::CopyFromGuest(&chunk.address, reinterpret_cast<const void*>(chunk.next), 8)) {
            return false;
        }
        // Only now does next point at the following chunk; a caller that skipped this method for a
        // 16-byte kind would parse the address as a header.
        chunk.next += 8;
        return true;
    }

private:
    u64 end;
};

// The constant false lets the bool functions log and fail in one statement; FromBatchBuffer
// ignores it and returns null itself.
bool Malformed(const char* why) {
    LOG_ERROR(Lib_Ajm, "malformed batch: {}", why);
    return false;
}

/// Appends size bytes of guest input in bounded steps: the vector grows only by what could be
/// read, so a huge size over unmapped memory fails at its first bad page.
bool AppendInput(std::vector<u8>& input, u64 address, u64 size) {
    // An input of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB. Bytes already in the vector stay,
    // so several input chunks of a job join up in chunk order.
    u64 done = 0;
    while (done < size) {
        const u64 step = std::min(InputCopyStep, size - done);
        const std::size_t at = input.size();
        input.resize(at + step);
        if (!Core::CopyFromGuest(input.data() + at, reinterpret_cast<const void*>(address + done),
                                 step)) {
            // The vector keeps the step that could not be read, so the caller must discard the
            // job; ParseJobBody does so by failing the whole batch.
            return false;
        }
        done += step;
    }
    return true;
}

// The size must not exceed the 24 bytes of Zeros, which is the largest fixed record size in use. A
// larger record needs a larger array here.
bool ZeroRecord(u64 address, u64 size) {
    static constexpr std::array<u8, 24> Zeros{};
    return Core::CopyToGuest(reinterpret_cast<void*>(address), Zeros.data(), size);
}

/// Lays out a record of size bytes at the cursor when it fits in the room left.
u64 Place(u64& cursor, u64 end, u64 size) {
    // The cursor never passes end, so the subtraction cannot wrap. A record that does not fit
    // yields 0 and leaves the cursor alone, so a smaller one after it can still be placed: with 24
    // bytes, the result takes 8, a format record of 24 is left out and a gapless record lands at
    // offset 8.
    if (end - cursor < size) {
        return 0;
    }
    const u64 at = cursor;
    cursor += size;
    return at;
}

// The order of the Place calls is the layout the game reads, and a record without its flag takes
// no room. With stream, gapless and multiple-frames set, the offsets are 0 for the result, then 8,
// 24 and 32.
bool LayOutDecodeRecords(AjmJob& job, const AjmBuffer& control) {
    u64 cursor = control.address;
    const u64 end = control.address + control.size;
    AjmJobRecords& r = job.records;
    r.result = Place(cursor, end, ResultRecordSize);
    if (job.flags & AjmFlagStream) {
        r.stream = Place(cursor, end, StreamRecordSize);
    }
    if (job.flags & AjmFlagFormat) {
        r.format = Place(cursor, end, FormatRecordSize);
    }
    if (job.flags & AjmFlagGapless) {
        r.gapless = Place(cursor, end, GaplessRecordSize);
    }
    if (job.flags & AjmFlagMultipleFrames) {
        r.multiple_frames = Place(cursor, end, MultipleFramesRecordSize);
    }
    // The codec info has no fixed size and takes all the room left, so it has to be last. With no
    // room left, its address and size stay 0.
    if ((job.flags & AjmFlagCodecInfo) && cursor < end) {
        r.codec_info = cursor;
        r.codec_info_size = end - cursor;
    }
    const std::pair<u64, u64> zeroed[] = {{r.result, ResultRecordSize},
                                          {r.stream, StreamRecordSize},
                                          {r.format, FormatRecordSize},
                                          {r.gapless, GaplessRecordSize},
                                          {r.multiple_frames, MultipleFramesRecordSize}};
    // Clearing the records while parsing also shows whether they can be written, so a bad control
    // buffer fails the batch before any of its jobs runs. The codec info area is not cleared here.
    for (const auto& [at, size] : zeroed) {
        if (at != 0 && !ZeroRecord(at, size)) {
            return Malformed("output control buffer cannot be written");
        }
    }
    return true;
}

// The parameters are packed without gaps in the order format (24 bytes), gapless (8), resample
// (8), init (8), which adds up to the 48 bytes read. Only those whose flag is set take room: with
// gapless and init alone, init starts at offset 8.
bool ReadDecodeParams(AjmJob& job, const AjmBuffer& control) {
    std::array<u8, 48> bytes{};
    const u64 size = std::min<u64>(control.size, bytes.size());
    if (!Core::CopyFromGuest(bytes.data(), reinterpret_cast<const void*>(control.address), size)) {
        return Malformed("input control buffer cannot be read");
    }
    u64 at = 0;
    // Fills one optional array and moves on, or leaves both untouched when too few bytes remain.
    // The size passed must equal that of the field's array, since the copy goes straight into it.
    const auto take = [&](auto& field, u64 record_size) {
        if (size - at < record_size) {
            return false;
        }
        std::remove_reference_t<decltype(*field)> value{};
        std::memcpy(value.data(), bytes.data() + at, record_size);
        field = value;
        at += record_size;
        return true;
    };
    if ((job.flags & AjmFlagFormat) && !take(job.format_params, 24)) {
        // A short buffer is not an error: the parameters from here on stay unset and the job is
        // still accepted.
        return true;
    }
    if (job.flags & AjmFlagGapless) {
        if (size - at < 8) {
            return true;
        }
        // Two fields are read from their fixed offsets, 4 bytes and then 2. The last 2 bytes of
        // the 8-byte entry are skipped.
        AjmGaplessParams params;
        std::memcpy(&params.total_samples, bytes.data() + at, 4);
        std::memcpy(&params.skip_samples, bytes.data() + at + 4, 2);
        job.gapless_params = params;
        at += 8;
    }
    if ((job.flags & AjmFlagResampleParams) && !take(job.resample_params, 8)) {
        return true;
    }
    if (job.flags & AjmFlagInitParams) {
        take(job.init_params, 8);
    }
    return true;
}

// Collects the chunks of one job first and interprets the control buffers only afterwards, when
// the flags are known. A false return discards the whole batch, so a partly filled job does no
// harm.
bool ParseJobBody(const BatchReader& reader, AjmJob& job, u64 body, u64 body_end, bool statistics) {
    std::optional<AjmBuffer> input_control;
    std::optional<AjmBuffer> output_control;
    bool have_flags = false;
    bool have_input_control_chunk = false;
    bool have_output_control_chunk = false;
    for (u64 at = body; at < body_end;) {
        auto chunk = reader.Header(at);
        // The reader has checked the header only against the end of the batch, so the end of the
        // job needs its own test.
        if (!chunk || chunk->next > body_end) {
            return Malformed("chunk reaches past its job");
        }
        // This first pass reads the address word of the 16-byte kinds and moves next past it. It
        // has to run before the buffer is formed and before the loop steps on; the 8-byte kinds
        // keep an address of 0.
        switch (chunk->ident) {
        case ChunkIdent::InputBuffer:
        case ChunkIdent::InputControl:
        case ChunkIdent::ReturnAddress:
        case ChunkIdent::OutputBuffer:
        case ChunkIdent::OutputControl:
            if (!reader.Address(*chunk, body_end)) {
                return Malformed("chunk reaches past its job");
            }
            break;
        default:
            break;
        }
        const AjmBuffer buffer{chunk->address, chunk->size};
        const bool usable = buffer.address != 0 && buffer.size != 0;
        switch (chunk->ident) {
        case ChunkIdent::InputBuffer:
            if (statistics) {
                LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<u32>(chunk->ident));
                return false;
            }
            // Unlike the output and control buffers, an input with a size but a null address is
            // not skipped as unusable. It goes to the checked copy, and a failure there rejects
            // the batch.
            if (buffer.size != 0 && !AppendInput(job.input, buffer.address, buffer.size)) {
                return Malformed("input buffer cannot be read");
            }
            break;
        case ChunkIdent::InputControl:
            if (have_input_control_chunk) {
                LOG_ERROR(Lib_Ajm, "Only one instance of input control buffer is allowed per job");
                return false;
            }
            // An empty or null control buffer still counts as the one allowed, so a usable second
            // one is refused as well.
            have_input_control_chunk = true;
            if (usable) {
                input_control = buffer;
            }
            break;
        case ChunkIdent::ControlFlags:
        case ChunkIdent::RunFlags:
            // Statistics jobs may carry control flags but not run flags, just as they may not have
            // input or output buffers.
            if (statistics && chunk->ident != ChunkIdent::ControlFlags) {
                LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<u32>(chunk->ident));
                return false;
            }
            if (have_flags) {
                LOG_ERROR(Lib_Ajm, "Only one instance of job flags is allowed per job");
                return false;
            }
            have_flags = true;
            // Rebuilds the 64-bit flags that FlagsPayload split: size 0x1000 with payload 0x2000
            // gives 0x200000001000, which is bits 12 and 45.
            job.flags = chunk->size | (static_cast<u64>(chunk->payload) << 32);
            break;
        // The address is not kept; the first switch read it only to step over it.
        case ChunkIdent::ReturnAddress:
            break;
        case ChunkIdent::OutputBuffer:
            if (statistics) {
                LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<u32>(chunk->ident));
                return false;
            }
            if (usable) {
                job.output_buffers.push_back(buffer);
            }
            break;
        case ChunkIdent::OutputControl:
            if (have_output_control_chunk) {
                LOG_ERROR(Lib_Ajm, "Only one instance of output control buffer is allowed per job");
                return false;
            }
            have_output_control_chunk = true;
            if (usable) {
                output_control = buffer;
            }
            break;
        default:
            // Job headers and inline data land here too, since they are allowed only at the top
            // level of a batch.
            LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<u32>(chunk->ident));
            return false;
        }
        at = chunk->next;
    }
    // A flags chunk is required even when the flags are all zero. Chunks may come in any order, so
    // this can be tested only after the loop.
    if (!have_flags) {
        return Malformed("a job without flags");
    }
    if (statistics) {
        // With the engine flag missing or fewer than 16 bytes given, the field stays unset and the
        // worker takes the interval count as 0.
        if (input_control && (job.flags & AjmStatFlagEngine) && input_control->size >= 16) {
            std::array<u8, 16> stats{};
            if (!Core::CopyFromGuest(stats.data(),
                                     reinterpret_cast<const void*>(input_control->address), 16)) {
                return Malformed("input control buffer cannot be read");
            }
            job.statistics_input = stats;
        }
        if (output_control) {
            u64 cursor = output_control->address;
            const u64 end = output_control->address + output_control->size;
            AjmJobRecords& r = job.records;
            // The same rule as for decode records, with its own order: with all three flags set,
            // the offsets are 0, 8, 24 and 40, and 64 bytes are used in total.
            r.result = Place(cursor, end, ResultRecordSize);
            if (job.flags & AjmStatFlagEngine) {
                r.engine_stats = Place(cursor, end, EngineStatsRecordSize);
            }
            if (job.flags & AjmStatFlagCodecEngine) {
                r.codec_engine_stats = Place(cursor, end, CodecEngineStatsRecordSize);
            }
            if (job.flags & AjmStatFlagMemory) {
                r.memory_stats = Place(cursor, end, MemoryStatsRecordSize);
            }
            const std::pair<u64, u64> zeroed[] = {
                {r.result, ResultRecordSize},
                {r.engine_stats, EngineStatsRecordSize},
                {r.codec_engine_stats, CodecEngineStatsRecordSize},
                {r.memory_stats, MemoryStatsRecordSize}};
            for (const auto& [record, size] : zeroed) {
                if (record != 0 && !ZeroRecord(record, size)) {
                    return Malformed("output control buffer cannot be written");
                }
            }
        }
        return true;
    }
    // This waits for the end of the loop because the control builder puts the input control chunk
    // ahead of the flags that say what it holds.
    if (input_control && !ReadDecodeParams(job, *input_control)) {
        return false;
    }
    if (output_control && !LayOutDecodeRecords(job, *output_control)) {
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<AjmBatch> AjmBatch::FromBatchBuffer(u64 address, u64 size) {
    auto batch = std::make_shared<AjmBatch>();
    // The sum is tested for wrapping because every later bound relies on end not lying below
    // address. A size of 0 passes even with a null address and gives a batch without jobs.
    if (size != 0 && (address == 0 || address + size < address)) {
        Malformed("batch address out of range");
        return nullptr;
    }
    const u64 end = address + size;
    const BatchReader reader{end};
    for (u64 at = address; at < end;) {
        const auto chunk = reader.Header(at);
        if (!chunk) {
            Malformed("chunk header cannot be read");
            return nullptr;
        }
        // Header has made sure that 8 bytes fit before end, so next is at most end and the
        // subtraction cannot wrap. This keeps the body_end handed to ParseJobBody inside the
        // batch.
        if (end - chunk->next < chunk->size) {
            Malformed("chunk reaches past the batch");
            return nullptr;
        }
        const u64 next = chunk->next + chunk->size;
        if (chunk->ident == ChunkIdent::JobHeader) {
            // The reference is valid only until the next emplace_back, which may move the jobs, so
            // it must not outlive this pass.
            AjmJob& job = batch->jobs.emplace_back();
            job.instance_id = chunk->payload;
            if (!ParseJobBody(reader, job, chunk->next, next,
                              chunk->payload == AJM_STATISTICS_INSTANCE)) {
                return nullptr;
            }
        } else if (chunk->ident != ChunkIdent::InlineData) {
            LOG_ERROR(Lib_Ajm, "Unknown chunk: {}", static_cast<u32>(chunk->ident));
            return nullptr;
        }
        // Each pass moves on by at least the 8 header bytes, so chunks of size 0 cannot stall the
        // loop.
        at = next;
    }
    return batch;
}

u64 AjmBatchJobControlBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input_control,
                               u64 input_control_size, u64 output_control, u64 output_control_size,
                               u64 return_address) {
    // The two kinds of job give the same bits different meanings: bit 15 asks for memory figures
    // in a statistics job but announces resample parameters in a decode job. The mask must
    // therefore follow the instance id.
    const u64 masked = flags & (instance_id == AJM_STATISTICS_INSTANCE ? ControlFlagsMaskStatistics
                                                                       : ControlFlagsMask);
    ChunkWriter w;
    BeginJob(w, instance_id, return_address);
    // Both control chunks are written even for null buffers, which the parser then ignores.
    w.Chunk(ChunkIdent::InputControl, 0, static_cast<u32>(input_control_size), input_control);
    w.Header(ChunkIdent::ControlFlags, FlagsPayload(masked), static_cast<u32>(masked));
    w.Chunk(ChunkIdent::OutputControl, 0, static_cast<u32>(output_control_size), output_control);
    return EndJob(w, buffer);
}

u64 AjmBatchJobRunBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input, u64 input_size,
                           u64 output, u64 output_size, u64 output_control, u64 output_control_size,
                           u64 return_address) {
    // The spans passed on point at these locals; RunJob copies their values into chunks before it
    // returns.
    const AjmBuffer in{input, input_size};
    const AjmBuffer out{output, output_size};
    return RunJob(buffer, instance_id, flags, {&in, 1}, {&out, 1}, output_control,
                  output_control_size, return_address);
}

u64 AjmBatchJobRunSplitBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input_list,
                                u64 input_count, u64 output_list, u64 output_count,
                                u64 output_control, u64 output_control_size, u64 return_address) {
    std::vector<AjmBuffer> inputs;
    std::vector<AjmBuffer> outputs;
    // Both lists are read before a chunk is written, so a bad list leaves the batch buffer
    // untouched.
    if (!ReadList(input_list, input_count, inputs) ||
        !ReadList(output_list, output_count, outputs)) {
        return 0;
    }
    return RunJob(buffer, instance_id, flags, inputs, outputs, output_control, output_control_size,
                  return_address);
}

u64 AjmBatchJobInlineBuffer(u64 buffer, u64 data, u64 size, u64 out) {
    // This is the largest size whose rounding up to 8 still fits the 32-bit field; 0xFFFFFFF9
    // would round to 0x100000000 and be stored as 0.
    if (size > 0xFFFFFFF8ULL) {
        LOG_ERROR(Lib_Ajm, "inline data of {:#x} bytes refused", size);
        return 0;
    }
    ChunkWriter w;
    // The stored size is rounded up so that the next chunk starts on a multiple of 8: 13 bytes of
    // data are stored as 16. The 3 bytes between are left as the buffer held them.
    w.Header(ChunkIdent::InlineData, 0, static_cast<u32>((size + 7) & ~7ULL));
    if (w.Commit(buffer) == 0) {
        return 0;
    }
    // The data goes guest to guest through a bounce buffer, a step at a time.
    const u64 copy = buffer + 8;
    std::array<u8, 4096> bounce;
    // Only the bytes just read are written back, so the uninitialized rest of the bounce buffer
    // never reaches the game. A size of 0 copies nothing and leaves a bare header.
    for (u64 done = 0; done < size;) {
        const u64 step = std::min<u64>(bounce.size(), size - done);
        if (!Core::CopyFromGuest(bounce.data(), reinterpret_cast<const void*>(data + done), step) ||
            !Core::CopyToGuest(reinterpret_cast<void*>(copy + done), bounce.data(), step)) {
            LOG_ERROR(Lib_Ajm, "inline data {:#x} cannot be copied", data);
            return 0;
        }
        done += step;
    }
    // The pointer is stored last, so the game gets an address only once all the data is in place.
    // A null out skips this step.
    if (out != 0 && !Core::CopyToGuest(reinterpret_cast<void*>(out), &copy, sizeof(copy))) {
        LOG_ERROR(Lib_Ajm, "inline data out-pointer {:#x} cannot be written", out);
        return 0;
    }
    return buffer + 8 + ((size + 7) & ~7ULL);
}

} // namespace Libraries::Ajm
