// UploadSource: where the upload pool finds the bytes of a file another client asks for.
// The sharing layer knows neither the shared-file list's paths nor the downloads, so the
// client core implements it: a file of the shared-file list is read from its path, a
// partial download only from its verified parts.
//
// Threads: open() on the socket-pool thread, under the upload pool's lock; an UploadFile is
// used by its one upload, always under that lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/md4_hash.h"
#include "formats/packet.h"

// One file opened for one upload.
class UploadFile {
 public:
  virtual ~UploadFile() = default;
  // The name shown in the upload view.
  virtual std::string name() const = 0;
  // Whether every byte of [start, end) may be served: inside the file, and for a partial
  // download inside parts that passed their check. REQUIRES: start < end.
  virtual bool holds(uint32_t start, uint32_t end) = 0;
  // Reads exactly end - start bytes at `start` into `out`. False when they cannot be read
  // (the file shrank, failed, or is no longer the version that was hashed): the upload then
  // ends.
  virtual bool read(uint32_t start, uint32_t end, uint8_t* out) = 0;
  // The open file that a data message may send [start, end) from straight to the socket
  // (from the page cache, never copied through memory here), or null: read() serves the
  // bytes then. Null too when the file no longer holds them, so that read() reports it.
  // REQUIRES: start < end.
  virtual std::shared_ptr<const OpenFile> sendFrom(uint32_t start, uint32_t end) { return nullptr; }
};

class UploadSource {
 public:
  virtual ~UploadSource() = default;
  // The file with `hash`, opened for reading, or null when this client neither shares it
  // nor downloads it, or it cannot be opened, or what its path holds now is not the file
  // that was hashed.
  virtual std::unique_ptr<UploadFile> open(const MD4Hash& hash) = 0;
};
