#pragma once
// Every GUID the system looks up, installs or names, written as the standards print it.

#include "efi/types.h"

// Protocols.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = efi_guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = efi_guid("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = efi_guid("bc62157e-3e33-4fec-9920-2d3b36d750df");
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = efi_guid("8b843e20-8132-4852-90cc-551a4e4a7f1c");
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = efi_guid("05c99a21-c70f-4ad2-8a5f-35df3343f51e");
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = efi_guid("387477c1-69c7-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = efi_guid("387477c2-69c7-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = efi_guid("56ec3091-954c-11d2-8e3f-00a0c969723b");
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = efi_guid("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = efi_guid("964e5b22-6459-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = efi_guid("964e5b21-6459-11d2-8e39-00a0c969723b");
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = efi_guid("3152bca5-eade-433d-862e-c01cdc291f44");
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = efi_guid("607f766c-7455-42be-930b-e4d76db2720f");
inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = efi_guid("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");
inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = efi_guid("752f3136-4e16-4fdc-a22a-e5f46812f4ca");
inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = efi_guid("a46423e3-4617-49f1-b9ff-d1bfa9115839");
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = efi_guid("94ab2f58-1438-4ef1-9152-18941a3a0e68");
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = efi_guid("9042a9de-23dc-4a38-96fb-7aded080516a");
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = efi_guid("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");
inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = efi_guid("03583ff6-cb36-4940-947e-b9b39f4afaf7");
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = efi_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = efi_guid("e617d64c-fe08-46da-f4dc-bbd5870c7300");
inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID = efi_guid("f42f7782-012e-4c12-9956-49f94304f721");
inline constexpr EFI_GUID MEMORY_ACCEPTANCE_PROTOCOL_GUID = efi_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649");
inline constexpr EFI_GUID APPLE_SET_OS_PROTOCOL_GUID = efi_guid("c5c5da95-7d5c-45e6-b2f1-3fd52bb10077");
inline constexpr EFI_GUID APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID = efi_guid("91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");
// The shim loader's protocol; its variables (MokSBStateRT) live under the same GUID.
inline constexpr EFI_GUID SHIM_LOCK_GUID = efi_guid("605dab50-e046-4300-abb6-3dd810dd8b23");

// Tag protocol on the handle of the console-output device; it has no interface.
inline constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = efi_guid("d3b36f2c-d551-11d4-9a46-0090273fc14d");

// Information types of EFI_FILE_PROTOCOL.GetInfo.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");

// EFI_RNG_PROTOCOL algorithms.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID = efi_guid("a7af67cb-603b-4d42-ba21-70bfb6293f96");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HMAC_256_GUID = efi_guid("c5149b43-ae85-4f53-9982-b94335d3a9e7");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID = efi_guid("44f0de6e-4d8c-4045-a8c7-4dd168856b9e");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_X9_31_3DES_GUID = efi_guid("63c4785a-ca34-4012-a3c8-0b6a324f5546");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_X9_31_AES_GUID = efi_guid("acd03321-777e-4d3d-b1c8-20cfd88820c9");
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = efi_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");

// Configuration tables provided by firmware.
inline constexpr EFI_GUID ACPI_TABLE_GUID = efi_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = efi_guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr EFI_GUID SMBIOS_TABLE_GUID = efi_guid("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
inline constexpr EFI_GUID SMBIOS3_TABLE_GUID = efi_guid("f2fd1544-9794-4a2c-992e-e5bbcf20e394");
inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = efi_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTES_TABLE_GUID = efi_guid("dcfa911d-26eb-469f-a220-38b7dc461220");
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = efi_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = efi_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");
// Confidential-computing information block of an SEV-SNP guest.
inline constexpr EFI_GUID CC_BLOB_TABLE_GUID = efi_guid("067b1f5f-cf26-44c5-8554-93d777912d42");

// Configuration tables that firmware or an earlier boot stage may provide and that this
// system also installs for the kernel proper.
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");
inline constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
inline constexpr EFI_GUID UNACCEPTED_TABLE_GUID = efi_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");
inline constexpr EFI_GUID BOOT_MEMORY_MAP_GUID = efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
inline constexpr EFI_GUID EVENT_LOG_TABLE_GUID = efi_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");

// The initrd media device path's vendor node carries this GUID, and the kernel EFI stub
// installs the initrd's location as a configuration table under the same GUID.
inline constexpr EFI_GUID OVLAN_EFI_INITRD_MEDIA_GUID = efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");
// Vendor node of the device path under which the kernel image is loaded from memory.
inline constexpr EFI_GUID PAYLOAD_MEDIA_GUID = efi_guid("55c5d1f8-04cd-46b5-8a20-e56cbb3052d0");

// Variable vendors.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = efi_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
inline constexpr EFI_GUID LOADER_INTERFACE_VENDOR_GUID = efi_guid("4a67b082-0a4c-41cf-b6c7-440b29bb8c4f");
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = efi_guid("e20939be-32d4-41be-a150-897f85d49829");

// GPT partition types.
inline constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = efi_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
