/*
 * DVB and ATSC PSI/SI tables as structures, so that a table received or
 * built by one process travels to another, or into a state file, as a
 * structured value rather than as raw sections.
 *
 * An entry is declared before the table that holds it.
 */

namespace cpp vornal.thrift.dvb_tables
namespace py dvb_tables

/* ---- Descriptors and MPEG-2 PSI ---- */

struct Descriptor {
  1: i32 tag,
  2: binary data
}

struct PATProgram {
  1: i32 number,
  2: i32 pid
}

struct PAT {
  1: i32 tsid,
  2: i32 version,
  3: bool currentNext,
  4: list<PATProgram> programs
}

struct PMTES {
  1: i32 type,
  2: i32 pid,
  3: list<Descriptor> descriptors,
  7: optional i32 iPid = 32767
}

struct PMT {
  1: i32 programNumber,
  2: i32 version,
  3: bool currentNext,
  4: i32 pcrPid,
  5: list<Descriptor> descriptors,
  6: list<PMTES> es,
  7: optional i32 iPcrPid = 32767
}

struct CAT {
  1: i32 version,
  2: bool currentNext,
  3: list<Descriptor> descriptors
}

/* ---- Network, service and bouquet tables ---- */

struct NITTS {
  1: i32 tsid,
  2: i32 origNetworkId,
  6: list<Descriptor> descriptors
}

struct NIT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 networkId,
  4: i32 version,
  5: bool currentNext,
  6: list<Descriptor> descriptors,
  7: list<NITTS> ts
}

struct SDTService {
  1: i32 serviceId,
  2: bool eitSchedule,
  3: bool eitPresent,
  4: i32 runningStatus,
  5: bool freeCA,
  6: list<Descriptor> descriptors
}

struct SDT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 origNetworkId,
  6: list<SDTService> services
}

struct BATTS {
  1: i32 tsid,
  2: i32 origNetworkId,
  6: list<Descriptor> descriptors
}

struct BAT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: list<Descriptor> descriptors,
  6: list<BATTS> ts
}

/* ---- Event and time tables ---- */

struct EITEvent {
  1: i32 eventId,
  2: i64 startTime,
  3: i32 duration,
  4: i32 runningStatus,
  5: bool freeCA,
  6: bool nvod,
  7: list<Descriptor> descriptors
}

struct EIT {
  1: i32 tableId,
  2: i32 serviceId,
  3: i32 version,
  4: bool currentNext,
  5: i32 tsid,
  6: i32 origNetworkId,
  7: i32 segmentLastSectionNumber,
  8: i32 lastTableId,
  9: list<EITEvent> events
}

/* Keyed by service_id, then by the table_id of the EIT. */
struct EITTable_s {
  1: map<i32, map<i32, EIT>> item
}

struct TOT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i64 utcTime,
  6: list<Descriptor> descriptors
}

/* One entry of a local time offset descriptor. */
struct LocalTimeOffset {
  1: string countryCode,
  2: i16 regionId,
  3: i16 ltoPolarity,
  4: i16 lto,
  5: i64 utcTimeOfChange,
  6: i16 ltoNext,
  7: bool daylightSavingTimeActive = true
}

/* ---- ATSC time, master guide and rating tables ---- */

struct MGTTBL {
  1: i32 table_type,
  2: i32 table_type_pid,
  3: i32 table_type_version,
  4: i32 number_bytes,
  5: list<Descriptor> descriptors
}

struct MGT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 tableIdExt,
  6: i32 protocol,
  7: list<MGTTBL> mgttbls,
  8: list<Descriptor> descriptors
}

struct STT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i64 system_time,
  6: i32 gps_utc_offset,
  7: i32 daylight_savings,
  8: list<Descriptor> descriptors
}

struct RRT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 protocol,
  7: list<Descriptor> descriptors
}

/* ---- ATSC virtual channel, event and extended text tables ---- */

struct VCTChannel {
  1: string short_name,
  2: i32 major_number,
  3: i32 minor_number,
  4: i16 modulation,
  5: i64 carrier_freq,
  6: i32 channel_tsid,
  7: i32 program_number,
  8: i16 etm_location,
  9: bool access_controlled,
  10: bool path_select,
  11: bool out_of_band,
  12: bool hidden,
  13: bool hide_guide,
  14: i16 service_type,
  15: i32 source_id,
  16: list<Descriptor> descriptors
}

struct VCT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 protocol,
  6: bool cable_vct,
  7: list<Descriptor> descriptors,
  8: list<VCTChannel> vctchannels
}

struct AEITEvent {
  1: i32 eventId,
  2: i64 startTime,
  3: i16 etm_location,
  4: i64 length_seconds,
  5: string title,
  6: list<Descriptor> descriptors
}

struct AEIT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 sourceid,
  6: i32 protocol,
  7: list<AEITEvent> events,
  8: list<Descriptor> descriptors
}

struct ETT {
  1: i32 tableId,
  2: i32 extension,
  3: i32 version,
  4: bool currentNext,
  5: i32 protocol,
  6: i64 etm_id,
  7: string etm_data,
  8: list<Descriptor> descriptors
}

/* ---- Output table set ---- */

/* The PSI/SI tables of one service's output. */
struct DVBOutputTables {
  1: PAT pat,
  2: SDT sdt,
  3: PMT pmt,
  4: optional NIT nit,
  5: optional CAT cat,
  6: optional list<SDT> sdtOthers,
  7: optional MGT mgt,
  8: optional VCT vct
}
