#pragma once
// BIOS Enhanced Disk Drive records (eddbuf) and the MBR signatures of the
// first sixteen hard disks (edd_mbr_sig_buffer); "edd=off", "edd=skip" /
// "edd=skipmbr" and "quiet" on the command line.
void disk_edd_probe();
