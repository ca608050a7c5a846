/*
 * JQReadWriterSDK: reads and writes the recording files of a video recorder
 * family.
 *
 * A reader handle opens a container file ("JQDV" header, frame records and an
 * index), or a list of raw stream files played as one recording, and delivers
 * frames forward, backward or key frames only, with seeking and looping.
 * A writer handle takes encoded frames from the host's thread into a ring
 * buffer cache; a writer thread writes them into container files that
 * survive a crash.
 *
 * Conventions common to every function:
 * - Each returns a signed 32-bit result: 0 for success, a negative code for
 *   failure. Results beyond the code go through caller-owned out-pointers.
 * - -1 from any function that takes a handle means the handle is null, was
 *   already released, or is not a live handle of the right kind (a writer
 *   handle given to a reader function or the reverse). Nothing is touched.
 * - No function throws, logs or keeps state outside its handle.
 * - Paths are narrow zero-terminated strings in the system's code page.
 * - Only regular files are opened, read or written: a directory, a FIFO, a
 *   device or a socket is refused at once, and no call ever waits for a
 *   peer. Every file is opened close-on-exec (not inheritable on Windows),
 *   so a child process started by the host keeps none of them open.
 * - The library never signals the host (no leases, no signal-driven I/O).
 *
 * Handles and threads:
 * - A handle is an opaque value, not the address of anything the host may
 *   use: test it against null, compare it with another handle, pass it
 *   back; nothing else. A released handle is refused with -1 by every
 *   function for ever, whatever is created later: a new handle never takes
 *   its value. (Strictly: a handle names a slot of the library's table and
 *   that slot's generation; a value can come back only after its slot has
 *   been released 65,535 more times on 32-bit Windows, which takes some
 *   16.7 million new handles at the soonest while at most 32,768 are alive
 *   at once, or 4,294,967,295 more times on a 64-bit target.) On 32-bit
 *   Windows at most 65,536 handles are alive at once; beyond that
 *   JQFile_InitReader and JQFile_InitWriter return null.
 * - A handle belongs to no thread: any thread may pass it. A call keeps its
 *   handle's object alive until it returns. A release while other threads
 *   are inside calls on the same handle makes every later call on it answer
 *   -1, waits for the calls inside to return and then destroys the object,
 *   so when the release returns the handle's files are closed (a writer's
 *   file finalized). Of two releases of one handle one answers 0, the
 *   other -1. What a call that overlapped the release handed out (a frame's
 *   data) is invalid at once. A release must not be made from inside a call
 *   on its own handle: a writer's callback never releases its own writer.
 *
 * Reader handles and threads: calls on one reader handle from several
 * threads are serialized, whatever file kind is open; a call waits while
 * another thread's call on the same handle runs (a looping stream list's
 * 1.5 s pause before it starts again included). The frame data stays valid
 * until the next call on that handle, from whichever thread it comes (of
 * those calls, JQFile_GetNextFrame, a seek, an open and a close replace it).
 * So a host may seek from one thread while another reads, and the reading
 * thread looks at a frame's bytes only as long as it knows no other call
 * came in between.
 */
#ifndef JQREADWRITERSDK_H_
#define JQREADWRITERSDK_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define JQ_CALL __stdcall
#else
#define JQ_CALL
#endif

#if defined(_WIN32)
#if defined(JQ_EXPORTS_BY_DEF) || defined(JQ_STATIC)
#define JQ_EXPORT /* the .def file lists the exports, or a static link */
#elif defined(JQ_BUILDING_LIBRARY)
#define JQ_EXPORT __declspec(dllexport)
#else
#define JQ_EXPORT __declspec(dllimport)
#endif
#else
#if defined(JQ_BUILDING_LIBRARY)
#define JQ_EXPORT __attribute__((visibility("default")))
#else
#define JQ_EXPORT
#endif
#endif

/*
 * Results. Every function answers one of these; the values never change.
 * Two names with one value are the same result as two kinds of call see it.
 */
/* done */
#define JQ_OK 0
/* the handle is null, released, or a handle of the other kind */
#define JQ_BAD_HANDLE (-1)
/* a writer call refused its arguments, or memory or a thread was not had */
#define JQ_REFUSED (-1)
/* nothing is open; from JQFile_OpenFile: no file kind accepted the paths */
#define JQ_NOT_OPEN (-2)
/* container file: an index entry points outside the frame data */
#define JQ_OUTSIDE_DATA (-2)
/* stream files: the list was closed */
#define JQ_STREAM_CLOSED (-5)
/* stream files: a video frame number is missing (its time is delivered) */
#define JQ_MISSING_FRAME (-6)
/* container file: a record could not be read whole, or failed its check */
#define JQ_READ_FAILED (-7)
/* stream files: a seek found no key frame to start from */
#define JQ_NO_KEY_FRAME (-7)
/* stream files: a position at or beyond the end of the first file */
#define JQ_BEYOND_END (-9)
/* the end (reading backward: the start) was reached without looping */
#define JQ_END (-10)
/* stream files: no buffer could be had for a record */
#define JQ_NO_MEMORY (-11)

/* Statuses of a WriteFileCallback (see there). */
/* a requested output file was opened */
#define JQ_FILE_OPENED 1
/* the file was closed normally and holds every frame written to it */
#define JQ_FILE_CLOSED 2
/* opening the requested file failed; it is retried after a pause */
#define JQ_FILE_OPEN_FAILED (-1)
/* a write, flush or seek of the data file failed; the file was closed */
#define JQ_FILE_WRITE_FAILED (-2)

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct JQReader *JQReaderHandle;
typedef struct JQWriter *JQWriterHandle;

/*
 * One delivered frame. The host allocates it; JQFile_GetNextFrame fills it.
 * On a 32-bit target the record is exactly 24 bytes with `data` at offset 16;
 * on a 64-bit target `data` is 8 bytes wide and the record is 32 bytes.
 */
typedef struct FrameInfo {
  uint8_t type;         /* out: 14 key frame, 11 predicted frame, 13 audio */
  uint8_t reserved[3];  /* zero from a container file, untouched from a stream */
  uint32_t timestampMs; /* out: presentation time from the recording's start */
  uint32_t length;      /* out: bytes at `data`: 12-byte frame header + payload */
  uint32_t streamParam; /* out: video: the recorder's type code; audio: the audio value */
  const uint8_t *data;  /* out: the frame record, owned by the reader (see GetNextFrame) */
  uint16_t request;     /* in: 4 asks a stream reader not to report missing frames */
  uint16_t status;      /* out: stream reader: 1 while audio was seen recently; else 0 */
} FrameInfo;

/* Progress of the file being written. */
typedef struct WriteInfo {
  uint32_t bytesWritten; /* bytes of the current data file, its 80-byte header
                            included, up to the end of the last whole frame
                            written; after a write failure only what the file
                            is known to hold */
  uint32_t reserved[3];  /* always 0 */
} WriteInfo;

/*
 * Notification from the writer thread, which it runs on.
 * status: JQ_FILE_OPENED (1) a requested output file was opened;
 * JQ_FILE_CLOSED (2) the file was closed normally and holds every frame
 * written to it; JQ_FILE_OPEN_FAILED (-1) opening the requested file failed
 * (retried after a pause that doubles from 4 ms to about a second, one -1
 * per attempt; JQFile_StartWrite starts the pauses over);
 * JQ_FILE_WRITE_FAILED (-2) a write, flush or seek of the data file failed
 * (the header, a frame, or the index and header at the close) and the file
 * was closed. After -2
 * the file holds its frames up to the last one that reached it whole, with
 * an index for exactly those and no frame after a hole (or, when even that
 * cannot be written, it is left for the repair of JQFile_OpenFile with its
 * sidecar), and info->bytesWritten counts only the bytes it is known to
 * hold. The frames the writer thread was writing that did not reach the
 * file whole stay queued, like the frames queued after the failure, for
 * the file named next (which starts at a key frame among them); until
 * then nothing is written, and a full cache discards the oldest. -2 comes
 * once per file; a file change then still opens the requested file.
 * `name` and `info` are valid during the call only. The callback may call
 * JQFile_InputFrame and JQFile_GetWriteInfo, never JQFile_ReleaseWriter on its
 * own writer. The result is ignored.
 */
typedef int32_t(JQ_CALL *WriteFileCallback)(const char *name, int32_t status, const WriteInfo *info,
                                            uintptr_t user);

/* ---------------------------------------------------------------- reading */

/* Creates a reader handle; null when memory is exhausted (or too many
   handles are alive, see "Handles and threads"). */
JQ_EXPORT JQReaderHandle JQ_CALL JQFile_InitReader(void);

/*
 * Closes whatever is open and destroys the handle, after the calls on it
 * still running in other threads have returned. 0; -1 bad handle.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_ReleaseReader(JQReaderHandle reader);

/*
 * Opens `count` paths: a container file (only paths[0] is used), or a list of
 * stream files played one after another. *outSeconds receives the duration in
 * whole seconds. JQ_OK opened; JQ_NOT_OPEN (-2) neither file kind accepted
 * the paths (also for anything but a regular file); JQ_BAD_HANDLE. A
 * previous file on the handle is closed.
 *
 * An unfinished container file (its recorder crashed or is still
 * recording) is repaired in memory from its sidecar index file and its
 * records. The repair is written back into the file (the index after the
 * last whole record, over any partial bytes, the file cut there, the header
 * last, the sidecar deleted last) only when the "nobody writes" test says
 * no one is writing the file, and the test holds the file from the answer
 * to the end of the write-back, so a recording that starts meanwhile under
 * the same name waits for it (its open fails with -1 and is retried) and
 * two repairs never run at once. What the test detects:
 * - Linux: writers using this library, in any process. Each holds an open
 *   file description lock (F_OFD_SETLK, a write lock of the whole file) on
 *   its data and sidecar files while it has them, taken before it truncates
 *   anything, and the repair takes the same lock for itself. Once that test
 *   passes, the repair also looks through /proc for another process that
 *   holds the file open for writing without the lock (another recorder, a
 *   copy in progress: any descriptor on the same file with write access)
 *   and then leaves the file alone. It sees the processes this user may
 *   inspect (all of them for root), not the calling process itself, whose
 *   writers of this library take the lock.
 * - Windows: every writer of any program: the repair opens the file denying
 *   write access to others, which fails while any handle has write access,
 *   and keeps that handle through the write-back.
 * A repaired index larger than the frame data it describes (fillers for
 * frame numbers far apart) is never written back. Without the write-back
 * the repaired index lives in memory only and the sidecar stays. A process
 * killed at any point of the write-back leaves a file that opens with the
 * same frames.
 *
 * Damage: the repair takes only records that hold up (a header with the
 * start code and a record type, followed by another record or the end of
 * the data) and passes over damaged bytes to the next record that does;
 * the frames lost there read as placeholders. The write-back removes only
 * a torn last record, a tail of zeros or an index of the same data left
 * after the records. When anything else lies after the last record that
 * holds up, the open still succeeds (0) with the repaired index, but the
 * repair stays in memory and the file and its sidecar are left as they
 * are: the file's header still says unfinished (index offset 0 at byte 56,
 * or a file end at byte 64 beyond the file's size), which is how a host
 * learns of it; every open repairs it again.
 *
 * Finalized files are never written. Their index is checked against a
 * bounded sample of records at the open, and rebuilt from the records in
 * memory when it fails (or when reading meets a record that fails its
 * check); the open's result stays 0. A sidecar left next to a finalized
 * file whose index holds is deleted when the "nobody writes" test says no
 * one is writing the file.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_OpenFile(JQReaderHandle reader, const char *const *paths,
                                          int32_t count, uint32_t *outSeconds);

/* Closes the open file; settings are kept. 0; -1 bad handle. */
JQ_EXPORT int32_t JQ_CALL JQFile_CloseFile(JQReaderHandle reader);

/*
 * Duration in milliseconds and file size in bytes (low 32 bits; of the first
 * file of a list). JQ_NOT_OPEN (-2) nothing open (JQ_STREAM_CLOSED (-5) from
 * a closed stream reader).
 */
JQ_EXPORT int32_t JQ_CALL JQFile_GetFileInfo(JQReaderHandle reader, uint32_t *outDurationMs,
                                             uint32_t *outFileSize);

/* 1 for a ~30 frames-per-second (NTSC) recording, 0 for 25 (PAL). */
JQ_EXPORT int32_t JQ_CALL JQFile_GetFilePal(JQReaderHandle reader, uint32_t *outFlag);

/*
 * Delivers the next frame in the current order and mode into *out.
 * out->data points into a buffer owned by the reader; it stays valid until the
 * next GetNextFrame, seek, open or close on the same handle.
 * JQ_OK a frame was delivered. Container files: JQ_END (-10) end (or start)
 * reached without looping; JQ_READ_FAILED (-7) a record could not be read
 * whole, or a record failed its check on an index already rebuilt from the
 * records (reported once; reading moves on to the next entry); JQ_NOT_OPEN
 * (-2) nothing open, or JQ_OUTSIDE_DATA (-2) a record outside the frame
 * data. A frame delivered always has a header whose length field + 12 is
 * out->length. Stream files: JQ_MISSING_FRAME (-6) a video frame number is
 * missing (out->timestampMs holds its time; one report per missing number,
 * made while no audio was seen in the last 11 video frames and the jump is
 * below 1000 numbers); JQ_END (-10) end of the list; JQ_NO_MEMORY (-11) out
 * of memory.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_GetNextFrame(JQReaderHandle reader, FrameInfo *out);

/*
 * JQFile_GetNextFrame with the record taken apart. All five pointers must be
 * valid; on failure none of them is written. *outData receives the address of
 * the frame record, valid as for JQFile_GetNextFrame.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_GetNextFrame2(JQReaderHandle reader, uint8_t *outType,
                                               uintptr_t *outData, uint32_t *outLength,
                                               uint32_t *outParam, uint32_t *outTimestampMs);

/* Time in milliseconds of the last video frame delivered. */
JQ_EXPORT int32_t JQ_CALL JQFile_GetPosition(JQReaderHandle reader, uint32_t *outMs);

/*
 * Moves the next read: a container file takes `position` as a percentage
 * (0 to 100), a stream recording as a fraction of its first file's size
 * (0 to 1; JQ_BEYOND_END (-9) at 1.0 or beyond; JQ_NO_KEY_FRAME (-7) when
 * no key frame is found from the position on).
 */
JQ_EXPORT int32_t JQ_CALL JQFile_SetPosition(JQReaderHandle reader, float position);

/* Moves the next read to a whole second from the start. */
JQ_EXPORT int32_t JQ_CALL JQFile_SeekToSecond(JQReaderHandle reader, uint32_t seconds);

/* Wrap around at the end (or start). Only the low byte of `on` counts. */
JQ_EXPORT int32_t JQ_CALL JQFile_SetLoop(JQReaderHandle reader, uint32_t on);

/* 1 forward, 0 backward (backward delivers key frames only). Low byte counts. */
JQ_EXPORT int32_t JQ_CALL JQFile_SetReadOrder(JQReaderHandle reader, uint32_t order);

/* Non-zero: deliver key frames only. Low byte counts. */
JQ_EXPORT int32_t JQ_CALL JQFile_SetReadKeyFrame(JQReaderHandle reader, uint32_t on);

/* ---------------------------------------------------------------- writing */

/* Creates a writer handle with a 512000-byte frame cache; null on failure. */
JQ_EXPORT JQWriterHandle JQ_CALL JQFile_InitWriter(void);

/*
 * Stops the writer thread, finalizes the open file (no callback is made) and
 * destroys the handle, after the calls on it still running in other threads
 * have returned; frames still queued are lost. Must not be called from the
 * handle's own callback. 0; -1 bad handle.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_ReleaseWriter(JQWriterHandle writer);

/*
 * Sizes the frame cache in bytes (at least 512000; it never shrinks: a
 * smaller size changes nothing, an equal one starts a fresh buffer). A call
 * that replaces the buffer drops the frames still queued. The buffer's
 * memory is taken from the system here, all of it (a cache of 300 MB takes
 * some 25 ms, more where the memory must first come back from elsewhere), so
 * that JQFile_InputFrame never waits for it. Meant to be called before
 * JQFile_StartWrite. 0; -1 bad handle or out of memory (then every frame is
 * refused until a later call succeeds).
 */
JQ_EXPORT int32_t JQ_CALL JQFile_SetCacheBufferSize(JQWriterHandle writer, int32_t size);

/* Registers the notification callback (null turns notifications off). */
JQ_EXPORT int32_t JQ_CALL JQFile_RegWriteFileCB(JQWriterHandle writer, WriteFileCallback callback,
                                                uintptr_t user);

/*
 * Names the next output file (fewer than 260 characters) and starts the
 * writer thread on first use. The file is created at the next frame (or
 * JQFile_StopWrite), and receives its header with its first key frame;
 * earlier frames are dropped. While a file is written this requests a file
 * change, made on the writer thread between the frames queued before the
 * call and those queued after it: the current file receives every frame
 * queued before the call, however far the writer thread is behind; at the
 * first frame queued after it the current file is closed (a predicted frame
 * there is still its last one) and the new one opened, and it starts with
 * the next key frame. One change is pending at a time: naming yet another
 * file before the writer thread made the change replaces the name, and the
 * frames queued meanwhile go to the current file. Its sidecar index file
 * is the name with "mp6" replaced by "idx0"; a name without "mp6" is
 * written without sidecar. A data file never grows past 4 GiB - 1: a frame that would cross
 * that size fails like a write error (status -2, the file is finalized with
 * what it holds). 0; -1 bad handle, null or too long a name, or the thread
 * could not be started.
 *
 * Index bound: a data file never gets more than 2^25 (33,554,432) index
 * entries, one for every video frame number from its first key frame on,
 * the numbers missing between two frames (fillers for gaps of 1 to 999)
 * included: 15.5 days at 25 frames per second, but fewer frames when the
 * recorder numbers them far apart (33,555 frames numbered 1000 apart). A
 * frame that would pass the bound fails like one that would cross 4 GiB:
 * status -2, the file is finalized with what it holds, and that frame and
 * the ones after it wait in the cache for a new name. A repair of a file left
 * unfinished rebuilds at most as many entries, so every file the writer
 * makes is repaired whole, and read whole once finalized.
 *
 * Crash safety: the header is handed to the system as soon as it is
 * written. The writer thread takes the queued frames in turns (at most
 * 1 MiB, a quarter of the cache and half of the room still free in it) and
 * hands each turn's frames to the system in one write, straight from the
 * cache; only then do the groups of 20 index entries they complete go to
 * the sidecar index file, so a process killed at any moment leaves a
 * sidecar whose entries all point at bytes in the data file; the next open
 * repairs the file. (On Windows the frames pass through a stream buffer: it
 * is flushed before each sidecar write, and once the writer thread has
 * found the cache empty for about 100 ms.) A killed process loses the
 * frames still queued and at most those of the turn being written. Calls
 * from several threads at once start one writer thread.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_StartWrite(JQWriterHandle writer, const char *name);

/*
 * Queues a copy of one frame record (12-byte header with the start code
 * 00 00 01, then `length` - 12 payload bytes). `streamParam` is the recorder's
 * type code with a video frame, the audio value with an audio frame. When the
 * cache is full the oldest frames are discarded. 0 queued; -1 bad handle, or a
 * frame that is not one whole record, or a video record of 0x200000 bytes or
 * more, or one larger than the cache.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_InputFrame(JQWriterHandle writer, const uint8_t *frame,
                                            int32_t length, uint32_t streamParam);

/*
 * Bounds of JQFile_InputFrame. A record of more than 64 MiB (67108864 bytes,
 * its header included) is refused with -1, audio too: it is the largest
 * record the reader delivers, so the writer never writes one that would be
 * read back as an error. The call copies the frame and returns; it waits
 * only when the room it needs holds frames being copied at that moment: by
 * another host thread (until that copy is done), or by the writer thread,
 * which writes a turn of frames straight from the cache (at most 1 MiB, a
 * quarter of the cache and half of the room free when the turn began:
 * until that turn's write is done; the sidecar groups the turn completes
 * are written after its frames are released). Then the oldest frames are
 * discarded as a full cache requires; a host never waits for the cache to
 * drain. With several host threads, a frame whose call began before
 * JQFile_StopWrite counts as queued before it even while another thread is
 * still copying it in: the stopped file is closed only once every such
 * frame is written (or discarded by a full cache). A file change likewise
 * counts a frame whose call began before JQFile_StartWrite as the old
 * file's, and waits for it.
 */

/* Copies the progress of the current file. 0; -1 bad handle or null `out`. */
JQ_EXPORT int32_t JQ_CALL JQFile_GetWriteInfo(JQWriterHandle writer, WriteInfo *out);

/*
 * Lets the writer thread write what is queued into the current file and
 * close it (status 2); a file that has not had its first
 * key frame yet takes none of the frames before one. When the stop comes
 * before the writer thread opened the file named by JQFile_StartWrite, that
 * file is still opened and receives the queued frames (with none queued it is
 * not created, and later frames wait for the next JQFile_StartWrite). A file
 * change still pending while a file is open is made all the same: the
 * frames queued before its JQFile_StartWrite end the current file, the new
 * file receives those queued after it (with none queued it is not created,
 * and later frames wait for the next JQFile_StartWrite).
 * 0; -1 bad handle.
 */
JQ_EXPORT int32_t JQ_CALL JQFile_StopWrite(JQWriterHandle writer);

#ifdef __cplusplus
}
#endif

#endif /* JQREADWRITERSDK_H_ */
