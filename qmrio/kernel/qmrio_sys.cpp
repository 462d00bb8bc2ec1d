// qmrio.sys: the TRX-517's kernel port I/O driver, with a simulated card
// behind every device it serves.
//
// At its entry it reads its own service key: every subkey DeviceNNN with the
// REG_DWORD values BaseAddress and Interrupt becomes a card, served as
// \Device\QMRIO%03d with the link \DosDevices\QMRIO%03d (user mode opens
// "\\.\QMRIO%03d"). A device number without such a key has no device, so
// opening it fails with ERROR_FILE_NOT_FOUND. Each card is a qmrio::DriverCore
// over a simulated card whose clock is the system's performance counter, so
// the card runs in real time from the moment the driver created it.
//
// Card devices serve the six port I/O and event requests of
// qmrio/driver_core.h; the control device \Device\QMRIOCTL serves the card
// control requests and the driver's own (qmrio/kernel/qmrio_control.h).
//
// The interrupt event: EnableEventRequest creates (or opens) the named event
// in the object directory where a user-mode OpenEventA of the plain name
// looks, \Sessions\1\BaseNamedObjects, as a notification event. The event is
// set whenever the card's interrupt is latched while armed: right after any
// request that raised it, and by a polling thread that looks at every card
// each millisecond for interrupts that the card's own sources raise.
// DisableEventRequest closes the driver's handle to it.
//
// The driver core's results are Windows error codes; each request completes
// with the NTSTATUS that the system turns back into that code for the caller
// of DeviceIoControl:
//
//   core result                     NTSTATUS                      caller sees
//   0                               STATUS_SUCCESS                success
//   1   ERROR_INVALID_FUNCTION      STATUS_INVALID_DEVICE_REQUEST 1
//   24  ERROR_BAD_LENGTH            STATUS_INFO_LENGTH_MISMATCH   24
//   87  ERROR_INVALID_PARAMETER     STATUS_INVALID_PARAMETER      87
//   122 ERROR_INSUFFICIENT_BUFFER   STATUS_BUFFER_TOO_SMALL       122
//   any other                       STATUS_UNSUCCESSFUL           31
//
// Built freestanding: no C runtime, no static constructors, no exceptions.
// The only imports are ntoskrnl.exe and hal.dll.
// wdm.h defines these two itself; the compiler's intrinsics header must not.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>

#include "qmrio/driver_core.h"
#include "qmrio/kernel/qmrio_control.h"

// Kernel exports that ntddk.h does not declare.
extern "C" {
NTSYSAPI NTSTATUS NTAPI ZwCreateEvent(PHANDLE event, ACCESS_MASK access,
                                      POBJECT_ATTRIBUTES attributes, EVENT_TYPE type,
                                      BOOLEAN initialState);
NTSYSAPI NTSTATUS NTAPI ZwSetEvent(HANDLE event, PLONG previousState);
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE object, BOOLEAN alertable,
                                              PLARGE_INTEGER timeout);
}

namespace {

constexpr ULONG kPoolTag = 0x4F524D51;      // 'QMRO'
constexpr ULONG kDeviceType = 0x9C40;       // the device type of every request code
constexpr ULONG kMaxInput = 256;            // the largest input any request takes
constexpr LONGLONG kPollInterval = -10000;  // 1 ms, relative, in 100 ns units

enum class Kind : ULONG { Card = 0x43415244, Control = 0x4354524C };

struct Card {
  Card* next;  // the driver's cards, in device-number order
  PDEVICE_OBJECT device;
  ULONG number;
  ULONG baseAddress;
  ULONG interrupt;
  FAST_MUTEX lock;  // serialises everything below
  LONGLONG epoch;   // performance counter at the card's power-on
  HANDLE event;     // the armed named event, or null
  WCHAR link[32];
  qmrio::DriverCore core;
};

// The device extension of both kinds of device.
struct Extension {
  Kind kind;
  Card* card;  // a card device's card
  WCHAR link[32];
};

struct Driver {
  Card* cards;
  PDEVICE_OBJECT control;
  HANDLE poller;
  volatile LONG stopping;
  LONGLONG frequency;  // of the performance counter, per second
};

// Zero-initialised: no constructor runs.
Driver g_driver;

// --- Small helpers (no C runtime) ------------------------------------------

ULONG CopyWide(WCHAR* out, const WCHAR* text) {
  ULONG n = 0;
  while (text[n]) {
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
  return n;
}

// text, then the number in decimal with at least three digits ("%03d").
void FormatName(WCHAR* out, const WCHAR* text, ULONG number) {
  ULONG n = CopyWide(out, text);
  WCHAR digits[12];
  ULONG count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(L'0' + number % 10);
    number /= 10;
  } while (number);
  while (count < 3) digits[count++] = L'0';
  while (count) out[n++] = digits[--count];
  out[n] = 0;
}

void MakeString(UNICODE_STRING* s, WCHAR* text) {
  USHORT n = 0;
  while (text[n]) ++n;
  s->Buffer = text;
  s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  s->MaximumLength = static_cast<USHORT>(s->Length + sizeof(WCHAR));
}

void CopyBytes(void* to, const void* from, ULONG n) {
  auto* t = static_cast<volatile UCHAR*>(to);
  auto* f = static_cast<const UCHAR*>(from);
  for (ULONG i = 0; i < n; ++i) t[i] = f[i];
}

void ZeroBytes(void* to, ULONG n) {
  auto* t = static_cast<volatile UCHAR*>(to);
  for (ULONG i = 0; i < n; ++i) t[i] = 0;
}

void Put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

ULONG Get32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
         (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}

NTSTATUS ToStatus(uint32_t result) {
  switch (result) {
    case qmrio::kResultSuccess:
      return STATUS_SUCCESS;
    case qmrio::kResultInvalidFunction:
      return STATUS_INVALID_DEVICE_REQUEST;
    case qmrio::kResultBadLength:
      return STATUS_INFO_LENGTH_MISMATCH;
    case qmrio::kResultInvalidParameter:
      return STATUS_INVALID_PARAMETER;
    case qmrio::kResultInsufficientBuffer:
      return STATUS_BUFFER_TOO_SMALL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

LONGLONG Counter() {
  return KeQueryPerformanceCounter(nullptr).QuadPart;
}

// The card's time: nanoseconds since its power-on.
uint64_t NowNs(const Card* card) {
  const uint64_t ticks = static_cast<uint64_t>(Counter() - card->epoch);
  const uint64_t f = static_cast<uint64_t>(g_driver.frequency);
  return ticks / f * 1000000000ull + ticks % f * 1000000000ull / f;
}

void Lock(Card* card) {
  ExAcquireFastMutex(&card->lock);
}
void Unlock(Card* card) {
  ExReleaseFastMutex(&card->lock);
}

// --- The interrupt event ---------------------------------------------------

void CloseEvent(Card* card) {
  if (card->event) {
    ZwClose(card->event);
    card->event = nullptr;
  }
}

// Creates or opens the armed name's event where user mode finds the plain
// name. The card's lock is held.
void OpenArmedEvent(Card* card) {
  CloseEvent(card);
  WCHAR path[80];
  ULONG n = CopyWide(path, L"\\Sessions\\1\\BaseNamedObjects\\");
  const char16_t* name = card->core.EventName();
  for (ULONG i = 0; name[i] && i + 1 < qmrio::kEventNameUnits; ++i) path[n++] = name[i];
  path[n] = 0;
  UNICODE_STRING s;
  MakeString(&s, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &s, OBJ_OPENIF | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE event = nullptr;
  if (NT_SUCCESS(ZwCreateEvent(&event, EVENT_ALL_ACCESS, &oa, NotificationEvent, FALSE))) {
    card->event = event;
  }
}

// Sets the event when the card's interrupt is latched while armed. The card's
// lock is held.
void Poll(Card* card) {
  if (card->core.TakeEvent(NowNs(card), nullptr) && card->event) ZwSetEvent(card->event, nullptr);
}

VOID NTAPI PollThread(PVOID) {
  LARGE_INTEGER interval;
  interval.QuadPart = kPollInterval;
  while (!g_driver.stopping) {
    for (Card* card = g_driver.cards; card; card = card->next) {
      Lock(card);
      if (card->core.EventArmed()) Poll(card);
      Unlock(card);
    }
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void ResetCard(Card* card) {
  CloseEvent(card);
  card->core.Init();
  card->epoch = Counter();
}

// --- Requests --------------------------------------------------------------

bool IsCardRequest(ULONG code) {
  switch (code) {
    case qmrio::kReadByteRequest:
    case qmrio::kReadWordRequest:
    case qmrio::kWriteByteRequest:
    case qmrio::kWriteWordRequest:
    case qmrio::kEnableEventRequest:
    case qmrio::kDisableEventRequest:
      return true;
    default:
      return false;
  }
}

bool IsCoreControlRequest(ULONG code) {
  return code >= qmrio::kAttachSourceControl && code <= qmrio::kAckInterruptControl &&
         (code & 3) == 0;
}

// Serves a request of the driver core on the card; `buffer` is the request's
// system buffer (input in, output out).
uint32_t ServeOnCard(Card* card, ULONG code, void* buffer, ULONG inSize, ULONG outSize,
                     ULONG* returned) {
  // The core reads its input from a copy, so the output may overwrite it.
  UCHAR input[kMaxInput];
  const void* in = buffer;
  if (buffer && inSize <= kMaxInput) {
    CopyBytes(input, buffer, inSize);
    in = input;
  }
  uint32_t got = 0;
  Lock(card);
  const uint32_t result = card->core.DeviceControl(
      code, inSize ? in : nullptr, inSize, outSize ? buffer : nullptr, outSize, &got, NowNs(card));
  if (result == qmrio::kResultSuccess) {
    if (code == qmrio::kEnableEventRequest) OpenArmedEvent(card);
    if (code == qmrio::kDisableEventRequest) CloseEvent(card);
  }
  Poll(card);
  Unlock(card);
  *returned = got;
  return result;
}

Card* FindCard(ULONG number) {
  for (Card* card = g_driver.cards; card; card = card->next) {
    if (card->number == number) return card;
  }
  return nullptr;
}

uint32_t ServeOnControl(PIO_STACK_LOCATION sp, ULONG code, void* buffer, ULONG inSize,
                        ULONG outSize, ULONG* returned) {
  // The handle's file object holds the card it selected; the list is walked
  // rather than trusting the pointer, so any other value means the default.
  FILE_OBJECT* file = sp->FileObject;
  Card* selected = g_driver.cards;
  for (Card* card = g_driver.cards; file && card; card = card->next) {
    if (file->FsContext == card) selected = card;
  }
  *returned = 0;
  switch (code) {
    case qmrio::kSelectCardControl: {
      if (inSize != 4 || outSize != 0 || !buffer) return qmrio::kResultBadLength;
      Card* card = FindCard(Get32(static_cast<const UCHAR*>(buffer)));
      if (!card) return qmrio::kResultInvalidParameter;
      if (!file) return qmrio::kResultInvalidFunction;
      file->FsContext = card;
      return qmrio::kResultSuccess;
    }
    case qmrio::kListCardsControl: {
      if (inSize != 0) return qmrio::kResultBadLength;
      ULONG count = 0;
      for (Card* card = g_driver.cards; card; card = card->next) ++count;
      const ULONG need = 4 + 12 * count;
      if (outSize < need || !buffer) return qmrio::kResultInsufficientBuffer;
      auto* out = static_cast<UCHAR*>(buffer);
      Put32(out, count);
      ULONG at = 4;
      for (Card* card = g_driver.cards; card; card = card->next, at += 12) {
        Put32(out + at, card->number);
        Put32(out + at + 4, card->baseAddress);
        Put32(out + at + 8, card->interrupt);
      }
      *returned = need;
      return qmrio::kResultSuccess;
    }
    case qmrio::kResetCardControl:
      if (inSize != 0 || outSize != 0) return qmrio::kResultBadLength;
      if (!selected) return qmrio::kResultInvalidParameter;
      Lock(selected);
      ResetCard(selected);
      Unlock(selected);
      return qmrio::kResultSuccess;
    default:
      if (!IsCoreControlRequest(code)) return qmrio::kResultInvalidFunction;
      if (!selected) return qmrio::kResultInvalidParameter;
      return ServeOnCard(selected, code, buffer, inSize, outSize, returned);
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // A new handle to the control device selects the default card.
  if (sp->MajorFunction == IRP_MJ_CREATE && sp->FileObject) sp->FileObject->FsContext = nullptr;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inSize = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outSize = sp->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG returned = 0;
  uint32_t result;
  const auto* ext = static_cast<const Extension*>(device->DeviceExtension);
  if (ext->kind == Kind::Card) {
    result = IsCardRequest(code) ? ServeOnCard(ext->card, code, buffer, inSize, outSize, &returned)
                                 : qmrio::kResultInvalidFunction;
  } else {
    result = ServeOnControl(sp, code, buffer, inSize, outSize, &returned);
  }
  return Complete(irp, ToStatus(result), result == qmrio::kResultSuccess ? returned : 0);
}

// --- Devices ---------------------------------------------------------------

NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extension, WCHAR* name, WCHAR* link,
                      PDEVICE_OBJECT* device) {
  UNICODE_STRING deviceName, linkName;
  MakeString(&deviceName, name);
  MakeString(&linkName, link);
  NTSTATUS status = IoCreateDevice(driver, extension, &deviceName, kDeviceType, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(*device);
    *device = nullptr;
    return status;
  }
  (*device)->Flags |= DO_BUFFERED_IO;
  (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void DeleteDevice(PDEVICE_OBJECT device, WCHAR* link) {
  UNICODE_STRING linkName;
  MakeString(&linkName, link);
  IoDeleteSymbolicLink(&linkName);
  IoDeleteDevice(device);
}

// A card for device number `number`, linked into the list in number order.
NTSTATUS AddCard(PDRIVER_OBJECT driver, ULONG number, ULONG baseAddress, ULONG interrupt) {
  if (FindCard(number)) return STATUS_SUCCESS;
  WCHAR name[40], link[32];
  FormatName(name, L"\\Device\\QMRIO", number);
  FormatName(link, L"\\DosDevices\\QMRIO", number);
  // The card lives in pool memory, which is 8-byte aligned as the simulated
  // card needs; the device extension only points to it.
  auto* card = static_cast<Card*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Card), kPoolTag));
  if (!card) return STATUS_INSUFFICIENT_RESOURCES;
  ZeroBytes(card, sizeof(Card));
  ExInitializeFastMutex(&card->lock);
  ResetCard(card);
  if (!card->core.Card()) {
    ExFreePoolWithTag(card, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = CreateDevice(driver, sizeof(Extension), name, link, &device);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(card, kPoolTag);
    return status;
  }
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  ext->kind = Kind::Card;
  ext->card = card;
  card->device = device;
  card->number = number;
  card->baseAddress = baseAddress;
  card->interrupt = interrupt;
  card->event = nullptr;
  CopyWide(card->link, link);
  Card** at = &g_driver.cards;
  while (*at && (*at)->number < number) at = &(*at)->next;
  card->next = *at;
  *at = card;
  return STATUS_SUCCESS;
}

// --- The service key -----------------------------------------------------------

// "DeviceNNN" (case-insensitive, one to nine digits) gives NNN.
bool ParseDeviceKey(const WCHAR* name, ULONG units, ULONG* number) {
  static const WCHAR kPrefix[] = L"device";
  const ULONG prefix = 6;
  if (units <= prefix || units > prefix + 9) return false;
  for (ULONG i = 0; i < prefix; ++i) {
    WCHAR c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<WCHAR>(c - L'A' + L'a');
    if (c != kPrefix[i]) return false;
  }
  ULONG n = 0;
  for (ULONG i = prefix; i < units; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
    n = n * 10 + static_cast<ULONG>(name[i] - L'0');
  }
  *number = n;
  return true;
}

bool QueryDword(HANDLE key, WCHAR* name, ULONG* value) {
  UNICODE_STRING s;
  MakeString(&s, name);
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR raw[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
  } buffer;
  ULONG size = 0;
  NTSTATUS status =
      ZwQueryValueKey(key, &s, KeyValuePartialInformation, &buffer, sizeof buffer, &size);
  if (!NT_SUCCESS(status) || buffer.info.Type != REG_DWORD || buffer.info.DataLength != 4) {
    return false;
  }
  *value = Get32(buffer.info.Data);
  return true;
}

// Creates a card for every device key under the service key.
void AddCardsFromRegistry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE service = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&service, KEY_READ, &oa))) return;
  for (ULONG index = 0;; ++index) {
    union {
      KEY_BASIC_INFORMATION info;
      UCHAR raw[sizeof(KEY_BASIC_INFORMATION) + 512];
    } buffer;
    ULONG size = 0;
    NTSTATUS status =
        ZwEnumerateKey(service, index, KeyBasicInformation, &buffer, sizeof buffer, &size);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) continue;
    ULONG number = 0;
    const ULONG units = buffer.info.NameLength / sizeof(WCHAR);
    if (!ParseDeviceKey(buffer.info.Name, units, &number)) continue;
    UNICODE_STRING subName;
    subName.Buffer = buffer.info.Name;
    subName.Length = static_cast<USHORT>(buffer.info.NameLength);
    subName.MaximumLength = subName.Length;
    OBJECT_ATTRIBUTES subOa;
    InitializeObjectAttributes(&subOa, &subName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service,
                               nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &subOa))) continue;
    WCHAR baseName[] = L"BaseAddress";
    WCHAR interruptName[] = L"Interrupt";
    ULONG baseAddress = 0, interrupt = 0;
    if (QueryDword(key, baseName, &baseAddress) && QueryDword(key, interruptName, &interrupt)) {
      AddCard(driver, number, baseAddress, interrupt);
    }
    ZwClose(key);
  }
  ZwClose(service);
}

// --- Entry and unload ------------------------------------------------------------

VOID NTAPI Unload(PDRIVER_OBJECT) {
  if (g_driver.poller) {
    InterlockedExchange(&g_driver.stopping, 1);
    ZwWaitForSingleObject(g_driver.poller, FALSE, nullptr);
    ZwClose(g_driver.poller);
    g_driver.poller = nullptr;
  }
  while (Card* card = g_driver.cards) {
    g_driver.cards = card->next;
    CloseEvent(card);
    DeleteDevice(card->device, card->link);
    ExFreePoolWithTag(card, kPoolTag);
  }
  if (g_driver.control) {
    auto* control = static_cast<Extension*>(g_driver.control->DeviceExtension);
    DeleteDevice(g_driver.control, control->link);
    g_driver.control = nullptr;
  }
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  g_driver.cards = nullptr;
  g_driver.control = nullptr;
  g_driver.poller = nullptr;
  g_driver.stopping = 0;
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  g_driver.frequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->DriverUnload = Unload;

  AddCardsFromRegistry(driver, registryPath);

  WCHAR name[] = L"\\Device\\QMRIOCTL";
  WCHAR link[] = L"\\DosDevices\\QMRIOCTL";
  PDEVICE_OBJECT control = nullptr;
  NTSTATUS status = CreateDevice(driver, sizeof(Extension), name, link, &control);
  if (NT_SUCCESS(status)) {
    auto* ext = static_cast<Extension*>(control->DeviceExtension);
    ext->kind = Kind::Control;
    CopyWide(ext->link, link);
    g_driver.control = control;
    status = PsCreateSystemThread(&g_driver.poller, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                  PollThread, nullptr);
  }
  if (!NT_SUCCESS(status)) {
    g_driver.poller = nullptr;
    Unload(driver);
  }
  return status;
}
