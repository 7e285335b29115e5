"""The general-purpose codecs our conversions are compared with, doing the same job.

A peer does what a conversion does: it reads the input file, codes its bytes
and writes the result to a file (the page cache holds both, as it does for our
conversions). Each job records its codec-only seconds beside the whole job, so
the table can show both; the ratios use the whole job, like for like.

Peers: zlib -6 (the standard library), libdeflate -6 (PyPI `deflate`), zstd -1
and -3 (PyPI `zstandard`, one thread), lz4 frame at its default level (PyPI
`lz4`), and zlib's crc32. The PyPI ones come with the `bench` extra; a peer
whose package is missing is reported as not available.
"""

import time
import zlib

CHUNK = 1 << 20  # read size of the chunked crc32 reader


class Peer:
    """One codec at one level: compress(bytes) and decompress(bytes, original size)."""

    def __init__(self, name, compress, decompress):
        self.name = name
        self.compress = compress
        self.decompress = decompress


def available_peers():
    """name -> Peer for every codec whose module imports; name -> reason for the rest."""
    peers, missing = {}, {}
    peers["zlib -6"] = Peer("zlib -6", lambda data: zlib.compress(data, 6), lambda blob, size: zlib.decompress(blob))
    try:
        import deflate

        peers["libdeflate -6"] = Peer(
            "libdeflate -6",
            lambda data: deflate.deflate_compress(data, 6),
            lambda blob, size: deflate.deflate_decompress(blob, size),
        )
    except ImportError:
        missing["libdeflate -6"] = "PyPI deflate not installed (pip install '.[bench]')"
    try:
        import zstandard

        for level in (1, 3):
            compressor = zstandard.ZstdCompressor(level=level)
            decompressor = zstandard.ZstdDecompressor()
            peers[f"zstd -{level}"] = Peer(
                f"zstd -{level}",
                compressor.compress,
                lambda blob, size, d=decompressor: d.decompress(blob, max_output_size=size),
            )
    except ImportError:
        missing["zstd -1"] = missing["zstd -3"] = "PyPI zstandard not installed (pip install '.[bench]')"
    try:
        import lz4.frame

        peers["lz4"] = Peer("lz4", lz4.frame.compress, lambda blob, size: lz4.frame.decompress(blob))
    except ImportError:
        missing["lz4"] = "PyPI lz4 not installed (pip install '.[bench]')"
    return peers, missing


def zstd_threaded(level, threads):
    """zstd at `level` compressing with `threads` worker threads (0: in the caller's
    thread), or None without zstandard. Its compressor belongs to one thread."""
    try:
        import zstandard
    except ImportError:
        return None
    compressor = zstandard.ZstdCompressor(level=level, threads=threads)
    return Peer(f"zstd -{level} {threads} threads", compressor.compress, None)


def versions():
    """The version of every peer library that imports."""
    found = {"zlib": zlib.ZLIB_RUNTIME_VERSION}
    try:
        import deflate

        found["deflate (libdeflate binding)"] = deflate.__version__
    except ImportError:
        pass
    try:
        import zstandard

        found["zstd"] = ".".join(map(str, zstandard.ZSTD_VERSION)) + f" (zstandard {zstandard.__version__})"
    except ImportError:
        pass
    try:
        import lz4

        found["lz4"] = f"{lz4.library_version_string()} (lz4 {lz4.__version__})"
    except ImportError:
        pass
    return found


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def compress_file(peer, src, dst, codec_rounds):
    """Reads src, compresses it, writes dst; appends the codec-only seconds to codec_rounds."""
    data = read_file(src)
    start = time.perf_counter()
    blob = peer.compress(data)
    codec_rounds.append(time.perf_counter() - start)
    write_file(dst, blob)


def decompress_file(peer, src, dst, size, codec_rounds):
    """Reads src, decompresses it to `size` bytes, writes dst; checks the size."""
    blob = read_file(src)
    start = time.perf_counter()
    data = peer.decompress(blob, size)
    codec_rounds.append(time.perf_counter() - start)
    if len(data) != size:
        raise RuntimeError(f"{peer.name}: decompressed {len(data)} bytes, expected {size}")
    write_file(dst, data)


def copy_files(pairs):
    """Reads each source whole and writes it to its destination: the file system's part
    of converting many small files."""
    for src, dst in pairs:
        write_file(dst, read_file(src))


def crc32_file(path, codec_rounds):
    """Reads the file and runs zlib.crc32 over its bytes; appends the crc32-only seconds."""
    data = read_file(path)
    start = time.perf_counter()
    crc = zlib.crc32(data)
    codec_rounds.append(time.perf_counter() - start)
    return crc


def crc32_chunked(path):
    """Reads the file into Python 1 MiB at a time and runs zlib.crc32 over it."""
    crc = 0
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buffer):
            crc = zlib.crc32(view[:n], crc)
    return crc


def crc32_whole(path):
    """Reads the whole file into one bytes object and runs zlib.crc32 over it."""
    return zlib.crc32(read_file(path))
