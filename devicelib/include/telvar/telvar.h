/* Telvar: control of QUENTA devices over serial ports.
 *
 * Eight port slots, PortNumber 0 to 7, each bound to one COM port by TELVAR_Open.
 * Every function but TELVAR_Version, TELVAR_IO_State and the two text functions
 * returns a status code: 0 on success, negative on failure (TELVAR_ErrorMessage
 * gives its text). PortNumber 8 and above gives -200 and changes nothing.
 *
 * Pointers are owned by the caller and written only during the call; a null
 * pointer gives -15 ("Wrong argument passed to the function") without traffic.
 *
 * Threads: calls for different slots may run at the same time from different
 * threads. Calls for one slot take turns: each, TELVAR_State and the text
 * functions included, waits until the slot's running call has returned. The
 * texts returned are constants.
 */
#ifndef TELVAR_H
#define TELVAR_H

/* Export marker: the export table is the interface. The library defines
 * TELVAR_BUILDING while it is built; on Windows, TELVAR_STATIC links the functions
 * without dllimport. */
#ifndef TELVAR_API
#if defined(_WIN32)
#if defined(TELVAR_BUILDING)
#define TELVAR_API __declspec(dllexport)
#elif defined(TELVAR_STATIC)
#define TELVAR_API
#else
#define TELVAR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TELVAR_API __attribute__((visibility("default")))
#else
#define TELVAR_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library version: major in the high byte, minor in the low byte (0x0114 = 1.20). */
TELVAR_API unsigned short TELVAR_Version(void);

/* Slots, states and texts. */
TELVAR_API int TELVAR_Open(unsigned short PortNumber, unsigned char COMNumber);
TELVAR_API int TELVAR_Close(unsigned short PortNumber);
TELVAR_API int TELVAR_State(unsigned short PortNumber);
TELVAR_API const char* TELVAR_ErrorMessage(unsigned short PortNumber);
TELVAR_API int TELVAR_IO_State(unsigned short PortNumber);
TELVAR_API const char* TELVAR_IO_ErrorMessage(unsigned short PortNumber);
/* What the operating system said about the slot's last failed port operation (an open
   included): the port as opened and the reason, such as
   "rfc2217://127.0.0.1:7003: Connection refused"; "" when nothing is known. */
TELVAR_API const char* TELVAR_OS_ErrorMessage(unsigned short PortNumber);
/* Why there is no device, while the slot's stored status is -100, -101 or -102: what
   the modem lines did when the handshake gave up and what that usually means, such as
   "CTS stayed on for 1 s after RTS dropped: nothing drives it as a device does;
   usually a port without modem lines, a loopback plug or a virtual port";
   "" for any other stored status. */
TELVAR_API const char* TELVAR_HandshakeMessage(unsigned short PortNumber);

/* Link management. Purged and Empty become 1 or 0, on success only. */
TELVAR_API int TELVAR_Purge(unsigned short PortNumber);
TELVAR_API int TELVAR_Device_Purge(unsigned short PortNumber, int* Purged);
TELVAR_API int TELVAR_Buffer_State(unsigned short PortNumber, int* Empty);

/* Per-slot trace file. A null FileName gives -400 and keeps the slot's current file. */
TELVAR_API int TELVAR_OpenDebugFile(unsigned short PortNumber, const char* FileName);
TELVAR_API int TELVAR_CloseDebugFile(unsigned short PortNumber);

/* Measurement and control. Amplitudes and voltages in V, currents in A,
 * temperatures in degrees Celsius, frequency in Hz. */
TELVAR_API int TELVAR_Get_Amplitude(unsigned short PortNumber, double* Amplitude);
/* In: requested amplitude; out (on success): the amplitude the device confirms.
 * The amplitude, rounded to 0.1 V, must lie between 0 and 6553.5 V (four hex digits
 * on the wire): any other value, or one that is not finite, gives -15 without traffic,
 * traced with the amplitude and why, and the caller's value stays as it was. */
TELVAR_API int TELVAR_Set_Amplitude(unsigned short PortNumber, double* Amplitude);
TELVAR_API int TELVAR_Get_Enable(unsigned short PortNumber, int* Enable);
/* In: nonzero switches RF on; out (on success): the state the device confirms. */
TELVAR_API int TELVAR_Set_Enable(unsigned short PortNumber, int* Enable);
TELVAR_API int TELVAR_Get_HousekeepingData(unsigned short PortNumber, double* Voltage12V,
                                           double* Voltage5V, double* Voltage3V,
                                           double* CPUTemperature);
TELVAR_API int TELVAR_Get_RFGData(unsigned short PortNumber, double* Amplitude1,
                                  double* Amplitude2, double* DrainVoltage, int* Frequency,
                                  double* HeatsinkTemperature, double* CoilTemperature);
TELVAR_API int TELVAR_Get_PowerData(unsigned short PortNumber, double* Voltage, double* Current,
                                    double* HeatsinkTemperature);
/* Closed: 1 = interlock closed, 0 = open. */
TELVAR_API int TELVAR_Get_InterlockState(unsigned short PortNumber, int* Closed);

/* Front panel. Only the low 8 bits of KeyCode and EncCode count; EncCode must be 0..15. */
TELVAR_API int TELVAR_SimulateKeypad(unsigned short PortNumber, int KeyCode);
TELVAR_API int TELVAR_SimulateEncoderButton(unsigned short PortNumber);
TELVAR_API int TELVAR_SimulateEncoder(unsigned short PortNumber, int EncCode);
/* Data: 1024 bytes, the whole display memory (8 rows of 128 bytes). */
TELVAR_API int TELVAR_ReadDisplay(unsigned short PortNumber, unsigned char* Data);
/* Row 0..7; Data: 128 bytes. */
TELVAR_API int TELVAR_ReadDisplayRow(unsigned short PortNumber, unsigned short Row,
                                     unsigned char* Data);

/* Identification, capability and uptime. */
TELVAR_API int TELVAR_GetHardwareCapability(unsigned short PortNumber, double* MinAmplitude,
                                            double* MaxAmplitude, double* MaxSupplyVoltage);
/* Milliseconds: 0..996 of the current second. */
TELVAR_API int TELVAR_GetUptime(unsigned short PortNumber, unsigned int* Seconds,
                                unsigned short* Milliseconds);
/* Version: major in the high byte, minor in the low byte. */
TELVAR_API int TELVAR_FW_Ver(unsigned short PortNumber, unsigned short* Version);
/* Date: writes 12 bytes (11 characters and a terminator). */
TELVAR_API int TELVAR_FW_Date(unsigned short PortNumber, char* Date);
/* Identification: writes up to 8192 bytes (at most 8191 characters and a terminator). */
TELVAR_API int TELVAR_Prod_ID(unsigned short PortNumber, char* Identification);
TELVAR_API int TELVAR_Prod_No(unsigned short PortNumber, int* Number);

/* The serial ports of this computer.
 *
 * TELVAR_ListPorts fills the caller's records with the serial ports present, in name
 * order (COM2 before COM10, ttyS2 before ttyS10), and sets *Count to how many there are,
 * which may be more than Capacity: then only the first Capacity are written, and a
 * larger array gets them all. Ports may be null when Capacity is 0, to count. It touches
 * no slot, allocates nothing and may run beside any other call. 0, or -15 for a null
 * Count, a negative Capacity, or a null Ports with a Capacity above 0.
 *
 * Linux: the ttys of /sys/class/tty with a UART or a USB device behind them; a ttyS
 * whose UART is missing is left out, as are ptys and consoles. Windows: the system's
 * list of COM ports, with the friendly names of Device Manager.
 *
 * Texts are NUL-terminated, "" when unknown, and cut to fit (Name never is). */
#define TELVAR_PORT_OTHER 0   /* a serial port of another kind (Bluetooth, virtual) */
#define TELVAR_PORT_UART 1    /* a UART of the computer: on the board, PCI, PNP */
#define TELVAR_PORT_USB 2     /* a USB adapter or a USB device's own serial port */
#define TELVAR_PORT_NETWORK 3 /* a network serial server (rfc2217://HOST:PORT) */

typedef struct TELVAR_PortInfo {
    char Name[256];         /* what opens it: /dev/ttyUSB0, COM3 */
    char Description[256];  /* the product ("FT232R USB UART"), the UART's type
                               ("16550A UART"), Windows' friendly name
                               ("USB Serial Port (COM3)") */
    int Kind;               /* TELVAR_PORT_... */
    unsigned short VendorId;  /* USB vendor id (0x0403 for FTDI), else 0 */
    unsigned short ProductId; /* USB product id, else 0 */
    char SerialNumber[128];   /* USB serial number */
    char Manufacturer[128];
    char Product[128];
    char Interface[128];      /* a USB interface's own name (Windows: MI_nn) */
    char Location[128];       /* where it sits: the USB interface ("1-1.2:1.0"), the
                                 bus and device of a UART ("pci 0000:00:16.3"),
                                 Windows' location text */
    char ById[256];           /* Linux: its /dev/serial/by-id/... name, which stays the
                                 same wherever the adapter is plugged in */
    char ByPath[256];         /* Linux: its /dev/serial/by-path/... name, which stays
                                 the same for the same USB socket */
} TELVAR_PortInfo;

TELVAR_API int TELVAR_ListPorts(TELVAR_PortInfo* Ports, int Capacity, int* Count);

/* Opens the slot on a port given by its name, with the checks, status codes, trace
 * lines and exclusive use of TELVAR_Open:
 *   "COM3"                    the port TELVAR_Open(PortNumber, 3) opens (any case);
 *   a device path             "/dev/ttyUSB0", "/dev/serial/by-id/...", "\\.\COM12";
 *   "rfc2217://HOST:PORT"     a network serial port (HOST: name, IPv4, [IPv6]).
 * Any other name (null, empty, longer than 255 characters, another scheme, a URL
 * without its port) gives -15, stored and traced, and opens nothing. */
TELVAR_API int TELVAR_OpenPort(unsigned short PortNumber, const char* PortName);

/* Finding devices.
 *
 * TELVAR_ProbePort looks for a QUENTA device on the port PortName (named as for
 * TELVAR_OpenPort) through the slot, whose port must be closed: it opens the port,
 * reads the device's identity and closes the port again. A port that another program
 * holds is reported busy and left alone. A port whose modem lines show no device
 * ready is reported at once, with what the lines did; only one whose lines look like
 * a device's gets the library's whole give-up time (the repairs of TELVAR_Open). Slots
 * probe in parallel, so one thread per slot probes eight ports in the time of one.
 *
 * 0 when the probe ran, whatever it found (Result says what); -200 for PortNumber 8
 * and above; -15 for a null Result or a name TELVAR_OpenPort refuses; -2 when the
 * slot's port is open. The slot's stored status is then Result->Status. */
#define TELVAR_PROBE_DEVICE 0    /* a QUENTA device answered: its identity below */
#define TELVAR_PROBE_BUSY 1      /* another program holds the port */
#define TELVAR_PROBE_ABSENT 2    /* the port does not open: no such port, no server */
#define TELVAR_PROBE_NO_DEVICE 3 /* the modem lines show no device ready */
#define TELVAR_PROBE_NO_ANSWER 4 /* the lines look like a device's, but no QUENTA
                                    device answered within the give-up time */

typedef struct TELVAR_ProbeResult {
    int Outcome;                    /* TELVAR_PROBE_... */
    int Status;                     /* the status code that decided it; 0 with a device */
    int ProductNumber;              /* the identity, with a device */
    unsigned short FirmwareVersion; /* major in the high byte, minor in the low byte */
    char FirmwareDate[12];
    char ProductId[256];            /* cut to fit */
    char Reason[512];               /* without a device: why, in words: the system's
                                       reason, what the lines did, the failed reply */
} TELVAR_ProbeResult;

TELVAR_API int TELVAR_ProbePort(unsigned short PortNumber, const char* PortName,
                                TELVAR_ProbeResult* Result);

#ifdef __cplusplus
}
#endif

#endif
