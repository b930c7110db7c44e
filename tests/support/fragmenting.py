"""Free space cut into small gaps, for the scripts that need a file in
fragments on a volume that ntfs-3g has mounted: the volume is filled with
files of one size until no more fit, and every other one is deleted, so
that a file copied in next lies in the gaps.
"""

import os


def fill_and_thin(folder, size, byte=0x5A, grow_mft=0):
    """Fills the volume that `folder` (made here) lies on with files of
    `size` bytes of `byte`, until the volume is full, then deletes every
    other one. With `grow_mft`, that many names are made and removed first,
    so that the MFT does not grow between the files and leave gaps of its
    own size. Returns how many files are left."""
    os.makedirs(folder)
    for i in range(grow_mft):
        open(os.path.join(folder, f"{i:06d}"), "wb").close()
    for i in range(grow_mft):
        os.remove(os.path.join(folder, f"{i:06d}"))
    block = bytes([byte]) * size
    count = 0
    try:
        while True:
            with open(os.path.join(folder, f"{count:06d}"), "wb") as f:
                f.write(block)
            count += 1
    except OSError:
        pass  # the volume is full: the last file may be short
    for i in range(0, count, 2):
        os.remove(os.path.join(folder, f"{i:06d}"))
    return count // 2
