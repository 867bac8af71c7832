// Media tag import: describes a file that is about to be shared with the tags the server
// indexes and searches test. Every file gets "Name" and "Size"; a fixed list of importers
// (audio, AVI, image, video, archive, collection, then later kinds of audio, video, image,
// document and archive, in that order) each recognises files by the end of their name, and
// the first one that does adds its own tags ("Type", "Format" and, for the containers that
// state a playing time, "length" and "bitrate" read from the file) and stops the list.
//
// Threads: importing runs on the thread that hashes shared files; an import touches only
// the Meta it is given and its own locals, so imports on different records may run side by
// side. Readers never read past the end of the file nor trust a size field to allocate or
// seek outside it: a damaged MP3 or AVI file gets "Name" and "Size" and nothing else, a
// damaged file of another kind the Type of its extension and no "length".
#pragma once

#include <string>
#include <string_view>

class FileRecord;
class Meta;
class u9_stream;

// One kind of media file. The stream is open for reading and positioned at 0.
class Importer {
 public:
  virtual ~Importer() = default;
  // True when the file is recognised (its tags are then in `meta`) and no further
  // importer is to run. A library error (u9_err) may escape; importFile catches it.
  virtual bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) = 0;
};

// Whether `name` is strictly longer than `extension` and ends with it, letters compared
// without regard to case (so "song.MP3" ends with ".mp3", and ".mp3" alone does not).
bool hasExtension(std::string_view name, std::string_view extension);

// Opens `path` (a regular file below 4 GiB: tag sizes are 32-bit) and sets "Name" to `name`
// and "Size" to its size, then runs the importers in order until one recognises the file.
// A library error inside an importer logs "Exception in import\n" and ends the list; the
// tags added so far stay. False, with no tag added, when the file cannot be opened (absent,
// unreadable, not a regular file, 4 GiB or more); true otherwise.
bool importFile(Meta& meta, const std::string& path, const std::string& name);
// The same for a shared file's record, whose local path becomes `path` on success.
bool importFile(FileRecord& record, const std::string& path, const std::string& name);

// True when `meta` (a remembered file's tags) may lack what importing the file again would
// give: it has no "Type", or it is "Audio" or "Video" without a playing time ("length").
// Files described before their kind was known, or before its playing time could be read,
// are then described again; for the rest importing again costs at most a header read.
bool tagsMayBeOutdated(const Meta& meta);

// Describes a saved collection file as a shared file: sets "Size", the record's path, its
// identifier and part hashes (the network's part hashing). No importer runs. False when the
// file cannot be opened (as importFile) or hashed (it changed or became unreadable in the
// meantime): a record without its true identifier must not be published.
bool importCollectionFile(FileRecord& record, const std::string& path);
