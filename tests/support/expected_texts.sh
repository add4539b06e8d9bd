# The program's messages that the shell tests expect, written out here as in
# expected_texts.h rather than taken from the program. Source this file.
no_source_devices='No source devices found!

Source device must:
- Contain at least one visible NTFS,
  FAT, FAT32 or Linux ext2/3 partition.
- Be accessible with Admin rights.

Please ensure all devices are accessible
and Re-Start Pelmo.'
execute_dumps='Execute Disk Dumps?'
long_farewell='Thank you for using Pelmo!

Please restart your PC to access
your new partition data.

For best results, restart using
your RESET button.

Windows shutdown may modify
fresh NTFS disk dumps, but
RESET bypasses this problem.

This issue will be addressed in future
versions of Pelmo.'
