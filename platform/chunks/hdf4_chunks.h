// Our chunk decoder over HDF4 SD data sets: the SD API tells how a data set
// is stored and where each chunk's block lies (SDgetdatainfo); the blocks are
// read with pread on a descriptor of our own and decoded by the shared chunk
// reader (zlib streams of big-endian values, no shuffle). Data sets stored
// any other way (other coders, linked blocks, external files) stay with
// SDreaddata, and so does any read that meets an inconsistent chunk, unless
// SDreaddata would hang on it or return values the file does not hold
// (hdf4_read_unsafe).
#ifndef L2SWATH_PLATFORM_CHUNKS_HDF4_CHUNKS_H
#define L2SWATH_PLATFORM_CHUNKS_HDF4_CHUNKS_H

#include <cstdint>
#include <memory>

#include "chunks/decoder.h"

namespace l2::chunks {

// Our own read-only descriptor of an HDF4 file, shared by its readers.
class hdf4_file;

// nullptr when the file cannot be opened or examined.
std::shared_ptr<const hdf4_file> open_hdf4_file(const char *path);

// A reader of the selected data set sid of that file when its storage is one
// that the decoder reproduces exactly; nullptr otherwise. The reader calls
// the SD API on sid for its chunk index: it must not outlive the selection.
std::unique_ptr<reader> hdf4_reader(int32_t sid, std::shared_ptr<const hdf4_file> file);

// Whether SDreaddata of the hyperslab start/count of sid (one that
// hdf4_reader serves) meets a deflated chunk that HDF4 cannot be trusted
// with: a stream that asks for a preset dictionary (HDF4 calls inflate on it
// forever), or one that ends before the chunk is full (HDF4 reports success
// and leaves the rest of the chunk as its buffer held it). For reads our
// reader failed; such a read fails as a failed SDreaddata does.
bool hdf4_read_unsafe(int32_t sid, const hdf4_file &file, const size_t *start, const size_t *count);

}  // namespace l2::chunks

#endif
