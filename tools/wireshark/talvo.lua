-- talvo.lua: Wireshark dissector for the Talvo gateway module's own protocols.
--
-- What it decodes
--   TCP, port 102 and the module port set in the preference "talvo.tcp_port" (Edit > Preferences >
--   Protocols > TALVO, or tshark -o talvo.tcp_port:N): the gateway command frames the driver sends
--   (keep-alive 0x00, station query 0x0B, record query 0x1A, connection parameters 0x1B) and the
--   module's replies. ISO transport frames (TPKT 03 00 ...) on the same connection are handed to
--   Wireshark's TPKT dissector, so COTP and S7 stay decoded below a short TALVO line.
--   UDP, discovery port 25384 and maintenance port 25385: every datagram of the maintenance
--   protocol (search and module record, set IP and its acknowledgement, read parameters and the
--   parameter block, write parameters and its acknowledgement, diagnosis request and record), with
--   the texts the driver's dialogs show (protocol-mode label, serial number, uptime, fault code).
--   A reply that the driver's acceptance tests refuse gets an expert warning saying what the
--   driver does with it; a datagram or frame too short for its header gets an expert error.
--
-- Loading
--   tshark -X lua_script:tools/wireshark/talvo.lua -r capture.pcapng -V
--   wireshark -X lua_script:tools/wireshark/talvo.lua capture.pcapng
--   or copy this file into the personal Lua plugins folder (Help > About Wireshark > Folders).
--
-- Fields (all filterable)
--   talvo.kind                 string   what the frame or datagram is ("station query", "module record", ...)
--   talvo.accepted             bool     the driver takes the reply (its acceptance tests pass)
--   talvo.reply_to             frame    the request a TCP reply answers
--   talvo.extra                bytes    bytes beyond the fields of the frame or datagram
--   Gateway command frames (TCP)
--   talvo.cmd.marker           uint16   bytes 0-1, 0x00FF
--   talvo.cmd.length           uint16   total frame length, header included
--   talvo.cmd.reserved         uint16   bytes 4-5
--   talvo.cmd.code             uint8    command: 0x00 keep-alive, 0x0B station query, 0x1A record query,
--                                       0x1B connection parameters
--   talvo.cmd.byte7            uint8    byte 7 of frames other than the station reply
--   talvo.cmd.station          uint8    station byte, byte 7 of the station query's reply
--   talvo.cmd.record           bytes    the 127 data bytes of the record query's reply
--   talvo.cmd.params           bytes    the 20 connection parameter bytes (the connect request's user data)
--   talvo.cmd.params.plc       uint8    parameter byte 0, bus address of the PLC (scpcli's layout)
--   talvo.cmd.params.own       uint8    parameter byte 1, bus address of the client
--   talvo.cmd.params.rack      uint8    parameter byte 2, rack of the CPU
--   talvo.cmd.params.slot      uint8    parameter byte 3, slot of the CPU
--   talvo.cmd.params.type      uint8    parameter byte 4, connection type (1 programming device)
--   ISO transport frames (TCP; the frame itself is decoded by tpkt, cotp and s7comm)
--   talvo.iso.length           uint16   TPKT length
--   talvo.iso.payload_length   uint16   payload bytes after the 7-byte data header
--   Maintenance datagrams (UDP)
--   talvo.maint.marker         uint16   bytes 0-1: 0x00FF request, 0xFF00 reply
--   talvo.maint.length         uint16   total datagram length, header included
--   talvo.maint.reserved       uint8    bytes 4 and 7
--   talvo.maint.tag            uint8    byte 5, 0x42 'B'
--   talvo.maint.cmd            uint8    command: 0x67 search, 0x50 set IP, 0x52 read parameters,
--                                       0x42 write parameters, 0x44 diagnosis
--   talvo.maint.name           string   device name (module record; code page 936 text)
--   talvo.maint.firmware       string   firmware version as shown, "1.2.0.3"
--   talvo.maint.date           string   production date as shown, "2024-03-15"
--   talvo.maint.oem            string   OEM identifier
--   talvo.maint.mode           uint8    protocol-mode code: 0x11 PPI从站, 0x22 MPI从站, 0x33 MPI主从站, 0x44 PROFIBUS
--   talvo.maint.mode.shown     string   the label the dialog shows for it (empty: nothing shown)
--   talvo.maint.mac            ether    MAC address (module record)
--   talvo.maint.serial         uint24   serial number: the last three MAC bytes, shown "%06d" (record, set IP)
--   talvo.maint.ip             ipv4     module IP address (record, set IP, parameter block)
--   talvo.maint.mask           ipv4     subnet mask (set IP, parameter block)
--   talvo.maint.gateway        ipv4     default gateway (set IP, parameter block)
--   talvo.maint.station        uint8    module station address on the S7 bus (parameter block)
--   talvo.maint.highest        uint8    highest station address
--   talvo.maint.retries        uint8    station communication retries
--   talvo.maint.gap_factor     uint8    address gap refresh factor
--   talvo.maint.s7tcp_port     uint16   S7TCP port (little-endian)
--   talvo.maint.target_plc     uint8    S7TCP target PLC address
--   talvo.maint.opaque         bytes    parameter bytes the driver does not interpret (written back as read)
--   talvo.maint.bus_state      uint8    S7 bus state, 1 运行 else 错误 (diagnosis record)
--   talvo.maint.baud_detect    uint8    automatic baud-rate detection, 1 完成 else 失败
--   talvo.maint.baud_rate      uint32   current bus baud rate in bit/s
--   talvo.maint.stations       bytes    station status list, one byte per bus address 0-126
--   talvo.maint.station_status uint8    status of one listed address (0x30 master, 0x00 slave)
--   talvo.maint.masters        string   addresses listed as masters, as shown ("2 ")
--   talvo.maint.slaves         string   addresses listed as slaves, as shown ("3 4 ")
--   talvo.maint.requests       uint32   total requests
--   talvo.maint.correct        uint32   correct responses
--   talvo.maint.errors         uint32   error responses
--   talvo.maint.s7tcp_clients  uint8    S7 TCP clients connected to the module
--   talvo.maint.talvo_clients  uint8    Talvo protocol clients
--   talvo.maint.modbus_clients uint8    ModbusTCP clients
--   talvo.maint.uptime         uint32   module uptime in minutes
--   talvo.maint.uptime.shown   string   as shown, "%d 天 %02d:%02d"
--   talvo.maint.fault          uint32   internal fault code
--   talvo.maint.fault.shown    string   as shown: 无故障 for 0, else upper-case hexadecimal
--   Expert infos
--   talvo.rejected   warning  a reply the driver's acceptance tests refuse; the text says what follows
--   talvo.bad_request warning a request the module does not take as sent (length, size, port)
--   talvo.malformed  error    too short for its header, or a length field the driver cannot frame
--   talvo.unusual    note     a value outside what the dialogs know (mode code, parameter ranges)

local talvo = Proto("talvo", "Talvo gateway module")

local DISCOVERY_PORT = 25384
local MAINTENANCE_PORT = 25385
local DEFAULT_TCP_PORT = 102
local MAX_ISO_PAYLOAD = 520 -- what fits a request block's user data; more is a lost connection

talvo.prefs.tcp_port = Pref.uint("Module TCP port", DEFAULT_TCP_PORT,
  "TCP port of the gateway module besides 102 (the S7TCP port set in the driver's property sheet)")

local gateway_commands = {
  [0x00] = "keep-alive",
  [0x0B] = "station query",
  [0x1A] = "record query",
  [0x1B] = "connection parameters",
}
local maint_commands = {
  [0x67] = "search",
  [0x50] = "set IP",
  [0x52] = "read parameters",
  [0x42] = "write parameters",
  [0x44] = "diagnosis",
}
local mode_labels = {
  [0x11] = "PPI从站",
  [0x22] = "MPI从站",
  [0x33] = "MPI主从站",
  [0x44] = "PROFIBUS",
}
local station_states = { [0x30] = "master", [0x00] = "slave" }

local F = {
  kind = ProtoField.string("talvo.kind", "Kind"),
  accepted = ProtoField.bool("talvo.accepted", "Taken by the driver"),
  reply_to = ProtoField.framenum("talvo.reply_to", "Reply to", base.NONE, frametype.REQUEST),
  extra = ProtoField.bytes("talvo.extra", "Extra bytes"),

  cmd_marker = ProtoField.uint16("talvo.cmd.marker", "Marker", base.HEX),
  cmd_length = ProtoField.uint16("talvo.cmd.length", "Length", base.DEC),
  cmd_reserved = ProtoField.uint16("talvo.cmd.reserved", "Reserved", base.HEX),
  cmd_code = ProtoField.uint8("talvo.cmd.code", "Command", base.HEX, gateway_commands),
  cmd_byte7 = ProtoField.uint8("talvo.cmd.byte7", "Byte 7", base.HEX),
  cmd_station = ProtoField.uint8("talvo.cmd.station", "Station byte", base.DEC_HEX),
  cmd_record = ProtoField.bytes("talvo.cmd.record", "Record data"),
  cmd_params = ProtoField.bytes("talvo.cmd.params", "Connection parameters"),
  params_plc = ProtoField.uint8("talvo.cmd.params.plc", "PLC station address", base.DEC),
  params_own = ProtoField.uint8("talvo.cmd.params.own", "Own station address", base.DEC),
  params_rack = ProtoField.uint8("talvo.cmd.params.rack", "Rack", base.DEC),
  params_slot = ProtoField.uint8("talvo.cmd.params.slot", "Slot", base.DEC),
  params_type = ProtoField.uint8("talvo.cmd.params.type", "Connection type", base.DEC,
    { [1] = "programming device" }),

  iso_length = ProtoField.uint16("talvo.iso.length", "TPKT length", base.DEC),
  iso_payload = ProtoField.uint16("talvo.iso.payload_length", "Payload length", base.DEC),

  marker = ProtoField.uint16("talvo.maint.marker", "Marker", base.HEX,
    { [0x00FF] = "request", [0xFF00] = "reply" }),
  length = ProtoField.uint16("talvo.maint.length", "Length", base.DEC),
  reserved = ProtoField.uint8("talvo.maint.reserved", "Reserved", base.HEX),
  tag = ProtoField.uint8("talvo.maint.tag", "Tag", base.HEX),
  cmd = ProtoField.uint8("talvo.maint.cmd", "Command", base.HEX, maint_commands),
  name = ProtoField.string("talvo.maint.name", "Device name"),
  firmware = ProtoField.string("talvo.maint.firmware", "Firmware"),
  date = ProtoField.string("talvo.maint.date", "Production date"),
  oem = ProtoField.string("talvo.maint.oem", "OEM"),
  mode = ProtoField.uint8("talvo.maint.mode", "Protocol mode", base.HEX, mode_labels),
  mode_shown = ProtoField.string("talvo.maint.mode.shown", "Protocol mode as shown"),
  mac = ProtoField.ether("talvo.maint.mac", "MAC address"),
  serial = ProtoField.uint24("talvo.maint.serial", "Serial number", base.DEC),
  ip = ProtoField.ipv4("talvo.maint.ip", "IP address"),
  mask = ProtoField.ipv4("talvo.maint.mask", "Subnet mask"),
  gateway = ProtoField.ipv4("talvo.maint.gateway", "Default gateway"),
  station = ProtoField.uint8("talvo.maint.station", "Station address", base.DEC),
  highest = ProtoField.uint8("talvo.maint.highest", "Highest station address", base.DEC),
  retries = ProtoField.uint8("talvo.maint.retries", "Retries", base.DEC),
  gap_factor = ProtoField.uint8("talvo.maint.gap_factor", "Gap refresh factor", base.DEC),
  s7tcp_port = ProtoField.uint16("talvo.maint.s7tcp_port", "S7TCP port", base.DEC),
  target_plc = ProtoField.uint8("talvo.maint.target_plc", "S7TCP target PLC address", base.DEC),
  opaque = ProtoField.bytes("talvo.maint.opaque", "Not interpreted"),
  bus_state = ProtoField.uint8("talvo.maint.bus_state", "S7 bus state", base.DEC),
  baud_detect = ProtoField.uint8("talvo.maint.baud_detect", "Baud-rate detection", base.DEC),
  baud_rate = ProtoField.uint32("talvo.maint.baud_rate", "Baud rate", base.DEC),
  stations = ProtoField.bytes("talvo.maint.stations", "Station status list"),
  station_status = ProtoField.uint8("talvo.maint.station_status", "Station", base.HEX, station_states),
  masters = ProtoField.string("talvo.maint.masters", "Masters"),
  slaves = ProtoField.string("talvo.maint.slaves", "Slaves"),
  requests = ProtoField.uint32("talvo.maint.requests", "Total requests", base.DEC),
  correct = ProtoField.uint32("talvo.maint.correct", "Correct responses", base.DEC),
  errors = ProtoField.uint32("talvo.maint.errors", "Error responses", base.DEC),
  s7tcp_clients = ProtoField.uint8("talvo.maint.s7tcp_clients", "S7 TCP clients", base.DEC),
  talvo_clients = ProtoField.uint8("talvo.maint.talvo_clients", "Talvo protocol clients", base.DEC),
  modbus_clients = ProtoField.uint8("talvo.maint.modbus_clients", "ModbusTCP clients", base.DEC),
  uptime = ProtoField.uint32("talvo.maint.uptime", "Uptime (minutes)", base.DEC),
  uptime_shown = ProtoField.string("talvo.maint.uptime.shown", "Uptime as shown"),
  fault = ProtoField.uint32("talvo.maint.fault", "Fault code", base.HEX),
  fault_shown = ProtoField.string("talvo.maint.fault.shown", "Fault as shown"),
}
local field_list = {}
for _, field in pairs(F) do field_list[#field_list + 1] = field end
talvo.fields = field_list

local E = {
  rejected = ProtoExpert.new("talvo.rejected", "Reply refused by the driver",
    expert.group.RESPONSE_CODE, expert.severity.WARN),
  bad_request = ProtoExpert.new("talvo.bad_request", "Request the module does not take",
    expert.group.PROTOCOL, expert.severity.WARN),
  malformed = ProtoExpert.new("talvo.malformed", "Malformed frame or datagram",
    expert.group.MALFORMED, expert.severity.ERROR),
  unusual = ProtoExpert.new("talvo.unusual", "Value the dialogs do not know",
    expert.group.PROTOCOL, expert.severity.NOTE),
}
talvo.experts = { E.rejected, E.bad_request, E.malformed, E.unusual }

local tcp_stream_field = Field.new("tcp.stream")
local tpkt = Dissector.get("tpkt")

-- Helpers over a tvb that never read past its end ----------------------------------------------

local function has(tvb, offset, length) return offset + length <= tvb:len() end

local function u8(tvb, offset) return has(tvb, offset, 1) and tvb(offset, 1):uint() or nil end

-- Adds field over tvb(offset, length) when those bytes are there; the item or nil.
local function add(tree, field, tvb, offset, length)
  if not has(tvb, offset, length) then return nil end
  return tree:add(field, tvb(offset, length))
end

local function add_le(tree, field, tvb, offset, length)
  if not has(tvb, offset, length) then return nil end
  return tree:add_le(field, tvb(offset, length))
end

local function generated(tree, field, value)
  local item = tree:add(field, value)
  item:set_generated()
  return item
end

-- Bytes from offset to the end as talvo.extra, when there are any.
local function add_extra(tree, tvb, offset)
  if tvb:len() > offset then tree:add(F.extra, tvb(offset)) end
end

local function le32(tvb, offset) return tvb(offset, 4):le_uint() end

-- "%c" for each byte of pattern's 'c', other pattern characters literal; ends at a zero byte,
-- as the dialog's formatted C string does. Bytes outside ASCII show as the replacement character.
local function format_chars(tvb, offset, pattern)
  local out = {}
  local i = 0
  for p in pattern:gmatch(".") do
    if p == "c" then
      if not has(tvb, offset + i, 1) or tvb(offset + i, 1):uint() == 0 then break end
      out[#out + 1] = tvb(offset + i, 1):string(ENC_ASCII)
      i = i + 1
    else
      out[#out + 1] = p
    end
  end
  return table.concat(out)
end

local function set_info(pinfo, text)
  pinfo.cols.protocol = "TALVO"
  pinfo.cols.info = text
end

-- TCP: gateway command frames and ISO transport frames ------------------------------------------

local function is_module_port(port) return port == DEFAULT_TCP_PORT or port == talvo.prefs.tcp_port end

-- The driver's last command on each TCP stream not yet answered, and what each reply answered,
-- kept by frame so that a second pass shows what the first one worked out.
local pending = {}
local answers = {}
local pdu_frame, pdu_index = nil, 0

local function kind_of_frame(tvb, offset)
  local b0, b1 = tvb(offset, 1):uint(), tvb(offset + 1, 1):uint()
  if b0 == 0x00 and b1 == 0xFF then return "command" end
  if b0 == 0x03 and b1 == 0x00 then return "iso" end
  return nil
end

-- PDU length for tcp_dissect_pdus: the length field of a command or ISO frame; the rest of the
-- segment for bytes that start no frame or carry a length field the driver cannot frame.
local function gateway_pdu_length(tvb, pinfo, offset)
  local rest = tvb:len() - offset
  local kind = kind_of_frame(tvb, offset)
  local length = tvb(offset + 2, 2):uint()
  if kind == "command" and length >= 8 then return length end
  if kind == "iso" and length >= 7 then return length end
  return rest
end

local function dissect_iso(tvb, pinfo, root)
  local tree = root:add(talvo, tvb(), "Talvo gateway, ISO transport frame")
  local length = tvb(2, 2):uint()
  tree:add(F.iso_length, tvb(2, 2))
  if length < 7 or length ~= tvb:len() then
    generated(tree, F.kind, "ISO frame with a bad length")
    tree:add_proto_expert_info(E.malformed, string.format(
      "TPKT length %d: the driver needs at least 7 and drops the connection", length))
    tree:append_text(": bad length field")
    set_info(pinfo, string.format("ISO frame with a bad length field (%d)", length))
    add_extra(tree, tvb, 4)
    return
  end
  local code = u8(tvb, 5)
  local kind = "ISO frame"
  if code == 0xE0 then
    kind = "ISO connection request"
  elseif code == 0xD0 then
    kind = "ISO connection confirm"
  elseif code == 0xF0 then
    if length == 7 and u8(tvb, 6) == 0x00 then
      kind = "fast acknowledge"
    else
      kind = "ISO data"
      local payload = length - 7
      generated(tree, F.iso_payload, payload)
      if payload > MAX_ISO_PAYLOAD then
        tree:add_proto_expert_info(E.malformed, string.format(
          "payload of %d bytes: a request block holds at most %d, the driver drops the connection",
          payload, MAX_ISO_PAYLOAD))
      end
    end
  end
  generated(tree, F.kind, kind)
  tree:append_text(": " .. kind)
  tpkt:call(tvb, pinfo, root)
end

local function add_command_header(tree, tvb)
  tree:add(F.cmd_marker, tvb(0, 2))
  tree:add(F.cmd_length, tvb(2, 2))
  add(tree, F.cmd_reserved, tvb, 4, 2)
  add(tree, F.cmd_code, tvb, 6, 1)
end

-- What this reply answers: the driver's pending command on the stream, worked out once.
local function answered_command(pinfo, key)
  if not pinfo.visited then
    local stream = tcp_stream_field()
    stream = stream and stream.value or -1
    answers[key] = pending[stream] or false
    pending[stream] = nil
  end
  return answers[key] or nil
end

local function note_request(pinfo, code)
  if pinfo.visited then return end
  local stream = tcp_stream_field()
  pending[stream and stream.value or -1] = { code = code, frame = pinfo.number }
end

local function dissect_driver_command(tvb, pinfo, tree)
  add_command_header(tree, tvb)
  local code = u8(tvb, 6)
  if code == nil then
    generated(tree, F.kind, "command frame")
    tree:add_proto_expert_info(E.malformed, "command frame shorter than its 8-byte header")
    return "Command frame (short)"
  end
  local name = gateway_commands[code] or string.format("command 0x%02X", code)
  generated(tree, F.kind, name)
  add(tree, F.cmd_byte7, tvb, 7, 1)
  note_request(pinfo, code)
  if code == 0x1B then
    local params = add(tree, F.cmd_params, tvb, 8, 20)
    if params then
      params:add(F.params_plc, tvb(8, 1))
      params:add(F.params_own, tvb(9, 1))
      params:add(F.params_rack, tvb(10, 1))
      params:add(F.params_slot, tvb(11, 1))
      params:add(F.params_type, tvb(12, 1))
    end
    if tvb:len() ~= 28 then
      tree:add_proto_expert_info(E.bad_request, string.format(
        "the connection parameter command is 28 bytes, this one %d", tvb:len()))
    end
    add_extra(tree, tvb, 28)
    local plc = u8(tvb, 8)
    return plc and string.format("Connection parameters (PLC station %d)", plc) or "Connection parameters"
  end
  if tvb:len() ~= 8 then
    tree:add_proto_expert_info(E.bad_request, string.format("the %s is 8 bytes, this one %d", name, tvb:len()))
  end
  add_extra(tree, tvb, 8)
  return name:sub(1, 1):upper() .. name:sub(2)
end

local function dissect_module_reply(tvb, pinfo, tree, key)
  local framed = has(tvb, 0, 2) and tvb(0, 1):uint() == 0x00 and tvb(1, 1):uint() == 0xFF
  if framed then add_command_header(tree, tvb) end
  local request = answered_command(pinfo, key)
  local size = tvb:len()
  if request == nil then
    local code = framed and u8(tvb, 6)
    local name = (code and gateway_commands[code] or "bytes") .. " from the module, unasked"
    generated(tree, F.kind, name)
    if framed then
      add(tree, F.cmd_byte7, tvb, 7, 1)
    else
      tree:add_proto_expert_info(E.malformed, "neither a command frame nor an ISO frame, and no query open")
    end
    add_extra(tree, tvb, framed and 8 or 0)
    return name:sub(1, 1):upper() .. name:sub(2)
  end
  local name = (gateway_commands[request.code] or string.format("command 0x%02X", request.code)) .. " reply"
  generated(tree, F.kind, name)
  generated(tree, F.reply_to, request.frame)
  local info = name:sub(1, 1):upper() .. name:sub(2)
  if request.code == 0x0B then
    add(tree, F.cmd_station, tvb, 7, 1)
    local ok = size == 8
    generated(tree, F.accepted, ok)
    if ok then
      info = info .. string.format(": station %d", tvb(7, 1):uint())
    else
      info = info .. " (refused)"
      tree:add_proto_expert_info(E.rejected, string.format(
        "%d bytes: the driver takes exactly 8 and reports a wrong reply (error 219)", size))
    end
    add_extra(tree, tvb, 8)
  elseif request.code == 0x1A then
    if framed then add(tree, F.cmd_byte7, tvb, 7, 1) end
    if size > 8 then tree:add(F.cmd_record, tvb(8, math.min(size, 135) - 8)) end
    local ok = size == 135
    generated(tree, F.accepted, ok)
    if not ok then
      info = info .. " (refused)"
      tree:add_proto_expert_info(E.rejected, string.format(
        "%d bytes: the driver takes exactly 135 (8 + 127) and reports a wrong reply (error 219)", size))
    end
    add_extra(tree, tvb, 135)
  else
    -- Keep-alive and connection parameter replies: any content, read once and dropped.
    if framed then add(tree, F.cmd_byte7, tvb, 7, 1) end
    add_extra(tree, tvb, framed and 8 or 0)
  end
  return info
end

local function dissect_gateway_pdu(tvb, pinfo, root)
  if pdu_frame ~= pinfo.number then pdu_frame, pdu_index = pinfo.number, 0 end
  pdu_index = pdu_index + 1
  local key = pinfo.number .. ":" .. pdu_index
  local from_module = is_module_port(pinfo.src_port) and not is_module_port(pinfo.dst_port)
  local kind = kind_of_frame(tvb, 0)
  if kind == "iso" then
    dissect_iso(tvb, pinfo, root)
    return tvb:len()
  end
  local tree = root:add(talvo, tvb(), "Talvo gateway")
  local info
  if from_module then
    info = dissect_module_reply(tvb, pinfo, tree, key)
  elseif kind == "command" and tvb(2, 2):uint() >= 8 then
    info = dissect_driver_command(tvb, pinfo, tree)
  else
    generated(tree, F.kind, "bytes that start no frame")
    tree:add_proto_expert_info(E.malformed, "neither a command frame (00 FF, length 8 or more) nor an ISO frame")
    add_extra(tree, tvb, 0)
    info = "Bytes that start no frame"
  end
  tree:append_text(", " .. info)
  if pdu_index == 1 then
    set_info(pinfo, info)
  else
    pinfo.cols.info:append(", " .. info)
  end
  return tvb:len()
end

-- UDP: the maintenance protocol ------------------------------------------------------------------

local function is_maint_port(port) return port == DISCOVERY_PORT or port == MAINTENANCE_PORT end

local function add_mode(tree, tvb, offset, unknown_label, unknown_effect)
  local item = add(tree, F.mode, tvb, offset, 1)
  if not item then return end
  local code = tvb(offset, 1):uint()
  local shown = mode_labels[code] or unknown_label
  if shown then generated(tree, F.mode_shown, shown) end
  if not mode_labels[code] then
    item:add_proto_expert_info(E.unusual, string.format("unknown protocol-mode code 0x%02X: %s", code,
      unknown_effect))
  end
end

local function add_range_checked(tree, field, tvb, offset, low, high)
  local item = add(tree, field, tvb, offset, 1)
  if item then
    local v = tvb(offset, 1):uint()
    if v < low or v > high then
      item:add_proto_expert_info(E.unusual, string.format(
        "%d is outside %d..%d, the range the parameter dialog accepts", v, low, high))
    end
  end
end

local function add_serial(tree, tvb, offset)
  local item = add(tree, F.serial, tvb, offset, 3)
  if item then item:set_text(string.format("Serial number: %06d", tvb(offset, 3):uint())) end
  return item
end

local function add_header(tree, tvb)
  add(tree, F.marker, tvb, 0, 2)
  add(tree, F.length, tvb, 2, 2)
  add(tree, F.reserved, tvb, 4, 1)
  add(tree, F.tag, tvb, 5, 1)
  add(tree, F.cmd, tvb, 6, 1)
  add(tree, F.reserved, tvb, 7, 1)
end

local function module_record(tvb, tree)
  local n = tvb:len()
  local name = nil
  if has(tvb, 8, 16) then
    local cut = 0
    while cut < 16 and tvb(8 + cut, 1):uint() ~= 0 do cut = cut + 1 end
    name = cut > 0 and tvb(8, cut):string(ENC_GB18030) or ""
    name = name:gsub("[ \t\n\v\f\r]+$", "")
    tree:add(F.name, tvb(8, 16), name)
  end
  if has(tvb, 24, 4) then tree:add(F.firmware, tvb(24, 4), format_chars(tvb, 24, "c.c.c.c")) end
  if has(tvb, 28, 8) then tree:add(F.date, tvb(28, 8), format_chars(tvb, 28, "cccc-cc-cc")) end
  if has(tvb, 36, 4) then tree:add(F.oem, tvb(36, 4), format_chars(tvb, 36, "cccc")) end
  add_mode(tree, tvb, 40, mode_labels[0x11], "the device list shows " .. mode_labels[0x11])
  add(tree, F.mac, tvb, 41, 6)
  local serial = add_serial(tree, tvb, 44)
  if serial then serial:set_generated() end
  add(tree, F.ip, tvb, 47, 4)
  add_extra(tree, tvb, 54)

  local b3 = u8(tvb, 3)
  local why
  if n > 125 then
    why = string.format("%d bytes, more than the device list's 125-byte buffer: the receive fails and the " ..
      "record is dropped", n)
  elseif b3 ~= 0x36 then
    why = b3 and string.format("byte 3 is 0x%02X, not 0x36: the device list ignores it", b3)
      or "shorter than 4 bytes: the device list ignores it"
  elseif n < 51 then
    why = string.format("%d bytes: the device list needs 51 to show a row", n)
  end
  generated(tree, F.accepted, why == nil)
  if why then tree:add_proto_expert_info(E.rejected, why) end
  if has(tvb, 0, 51) then
    return string.format("Module record: %s, serial %06d, %s", name, tvb(44, 3):uint(),
      tostring(tvb(47, 4):ipv4())), why == nil
  end
  return "Module record", why == nil
end

local function set_ip_ack(tvb, tree)
  local n = tvb:len()
  local ok = n == 8 and u8(tvb, 0) == 0xFF and u8(tvb, 1) == 0x00 and u8(tvb, 3) == 8 and
    u8(tvb, 5) == 0x42 and u8(tvb, 6) == 0x50
  generated(tree, F.accepted, ok)
  if not ok then
    tree:add_proto_expert_info(E.rejected, "not the 8-byte acknowledgement FF 00 .. 08 .. 42 50: the set-IP " ..
      "dialog closes without its success message")
  end
  add_extra(tree, tvb, 8)
  return "Set-IP acknowledgement", ok
end

local function write_ack(tvb, tree)
  local ok = u8(tvb, 0) == 0xFF and u8(tvb, 1) == 0x00 and u8(tvb, 2) == 0x00 and u8(tvb, 3) == 0x08 and
    u8(tvb, 5) == 0x42 and u8(tvb, 6) == 0x42
  generated(tree, F.accepted, ok)
  if not ok then
    tree:add_proto_expert_info(E.rejected, "8 bytes but not the write acknowledgement FF 00 00 08 .. 42 42: " ..
      "the parameter dialog closes without its success message")
  end
  return "Write acknowledgement", ok
end

local function parameter_fields(tvb, tree)
  add_range_checked(tree, F.station, tvb, 8, 0, 126)
  add_range_checked(tree, F.highest, tvb, 9, 0, 126)
  add_range_checked(tree, F.retries, tvb, 10, 0, 8)
  add_range_checked(tree, F.gap_factor, tvb, 11, 1, 100)
  add(tree, F.opaque, tvb, 12, 1)
  add_mode(tree, tvb, 13, nil, "the parameter dialog keeps its selection")
  add(tree, F.opaque, tvb, 14, 30)
  add(tree, F.ip, tvb, 44, 4)
  add(tree, F.mask, tvb, 48, 4)
  add(tree, F.gateway, tvb, 52, 4)
  add(tree, F.opaque, tvb, 56, 8)
  add_le(tree, F.s7tcp_port, tvb, 64, 2)
  add_range_checked(tree, F.target_plc, tvb, 66, 0, 126)
  add(tree, F.opaque, tvb, 67, 33)
  add_extra(tree, tvb, 100)
end

local function parameter_block(tvb, tree)
  local n = tvb:len()
  parameter_fields(tvb, tree)
  local length = has(tvb, 2, 2) and tvb(2, 2):uint() or nil
  local why
  if n > 1024 then
    why = string.format("%d bytes, more than the dialog's 1024-byte buffer: the receive fails and the " ..
      "block is dropped", n)
  elseif length ~= n then
    why = string.format("%d bytes but the length field says %s: the parameter dialog ignores it", n,
      tostring(length))
  elseif not (u8(tvb, 0) == 0xFF and u8(tvb, 1) == 0x00 and u8(tvb, 5) == 0x42 and u8(tvb, 6) == 0x52) then
    why = "header is not FF 00 .. 42 52: the dialog enables its pages but takes none of the values"
  elseif n < 67 then
    why = string.format("%d bytes: the values end at byte 67, the dialog enables its pages but takes none",
      n)
  end
  generated(tree, F.accepted, why == nil)
  if why then tree:add_proto_expert_info(E.rejected, why) end
  return "Parameter block", why == nil
end

local function diagnosis_record(tvb, tree)
  local n = tvb:len()
  local b8, b9 = u8(tvb, 8), u8(tvb, 9)
  local item = add(tree, F.bus_state, tvb, 8, 1)
  if item then item:append_text(b8 == 1 and " (运行)" or " (错误)") end
  item = add(tree, F.baud_detect, tvb, 9, 1)
  if item then item:append_text(b9 == 1 and " (完成)" or " (失败)") end
  item = add_le(tree, F.baud_rate, tvb, 12, 4)
  if item then item:append_text(" bps") end
  add_mode(tree, tvb, 16, nil, "the diagnosis dialog leaves the field empty")
  local list = add(tree, F.stations, tvb, 17, 127)
  if list then
    local masters, slaves = {}, {}
    for address = 0, 126 do
      local status = tvb(17 + address, 1):uint()
      if station_states[status] then
        list:add(F.station_status, tvb(17 + address, 1)):set_text(string.format("Address %d: %s (0x%02X)",
          address, station_states[status], status))
        if status == 0x30 then masters[#masters + 1] = address .. " " else slaves[#slaves + 1] = address .. " " end
      end
    end
    generated(tree, F.masters, table.concat(masters))
    generated(tree, F.slaves, table.concat(slaves))
  end
  add_le(tree, F.requests, tvb, 148, 4)
  add_le(tree, F.correct, tvb, 152, 4)
  add_le(tree, F.errors, tvb, 156, 4)
  add(tree, F.s7tcp_clients, tvb, 184, 1)
  add(tree, F.talvo_clients, tvb, 185, 1)
  add(tree, F.modbus_clients, tvb, 186, 1)
  if add_le(tree, F.uptime, tvb, 196, 4) then
    local t = le32(tvb, 196)
    generated(tree, F.uptime_shown, string.format("%d 天 %02d:%02d", math.floor(t / 1440), math.floor(t % 1440 / 60), t % 60))
  end
  if add_le(tree, F.fault, tvb, 200, 4) then
    local f = le32(tvb, 200)
    generated(tree, F.fault_shown, f == 0 and "无故障" or string.format("%X", f))
  end
  add_extra(tree, tvb, 204)

  local length = has(tvb, 2, 2) and tvb(2, 2):uint() or nil
  local why
  if n > 1024 then
    why = string.format("%d bytes, more than the dialog's 1024-byte buffer: the receive fails", n)
  elseif length ~= n then
    why = string.format("%d bytes but the length field says %s: the diagnosis dialog ignores it", n,
      tostring(length))
  elseif not (u8(tvb, 0) == 0xFF and u8(tvb, 1) == 0x00 and u8(tvb, 5) == 0x42) then
    why = "header is not FF 00 .. 42 44: the diagnosis dialog ignores it"
  elseif n < 204 then
    why = string.format("%d bytes: a record has 204, the dialog keeps showing the last one", n)
  end
  generated(tree, F.accepted, why == nil)
  if why then tree:add_proto_expert_info(E.rejected, why) end
  return "Diagnosis record", why == nil
end

local request_sizes = { [0x67] = 8, [0x50] = 23, [0x52] = 8, [0x42] = 100, [0x44] = 8 }
local request_ports = { [0x67] = DISCOVERY_PORT, [0x50] = DISCOVERY_PORT, [0x52] = MAINTENANCE_PORT,
  [0x42] = MAINTENANCE_PORT, [0x44] = MAINTENANCE_PORT }

local function dissect_request(tvb, pinfo, tree)
  local n = tvb:len()
  local code = u8(tvb, 6)
  local name = maint_commands[code] or (code and string.format("request 0x%02X", code) or "request")
  local kind = name
  if code == 0x50 or code == 0x42 then kind = name .. " request" end
  if code == 0x44 then kind = "diagnosis request" end
  generated(tree, F.kind, kind)
  local info = kind:sub(1, 1):upper() .. kind:sub(2)
  if code == 0x50 then
    add_serial(tree, tvb, 8)
    add(tree, F.ip, tvb, 11, 4)
    add(tree, F.mask, tvb, 15, 4)
    add(tree, F.gateway, tvb, 19, 4)
    add_extra(tree, tvb, 23)
    if has(tvb, 8, 7) then
      info = string.format("%s: serial %06d to %s", info, tvb(8, 3):uint(), tostring(tvb(11, 4):ipv4()))
    end
  elseif code == 0x42 then
    parameter_fields(tvb, tree)
  else
    add_extra(tree, tvb, 8)
  end

  local problems = {}
  if not (u8(tvb, 0) == 0x00 and u8(tvb, 1) == 0xFF and u8(tvb, 5) == 0x42) then
    problems[#problems + 1] = "header is not 00 FF .. 42"
  end
  if has(tvb, 2, 2) and tvb(2, 2):uint() ~= n then
    problems[#problems + 1] = string.format("length field %d for %d bytes", tvb(2, 2):uint(), n)
  end
  if request_sizes[code] and request_sizes[code] ~= n then
    problems[#problems + 1] = string.format("a %s request is %d bytes", name, request_sizes[code])
  end
  if request_ports[code] and request_ports[code] ~= pinfo.dst_port then
    problems[#problems + 1] = string.format("sent to port %d, the module takes it on %d", pinfo.dst_port,
      request_ports[code])
  end
  if not maint_commands[code] then problems[#problems + 1] = "unknown command" end
  if #problems > 0 then
    tree:add_proto_expert_info(E.bad_request, table.concat(problems, "; "))
  end
  return info
end

local function dissect_reply(tvb, pinfo, tree)
  local n = tvb:len()
  local b3, b6 = u8(tvb, 3), u8(tvb, 6)
  local kind, handler
  if pinfo.src_port == DISCOVERY_PORT then
    -- The device list takes any datagram whose byte 3 is 0x36 as a module record.
    if b3 == 0x36 or b6 == 0x67 then
      kind, handler = "module record", module_record
    elseif b6 == 0x50 then
      kind, handler = "set-IP acknowledgement", set_ip_ack
    end
  else
    -- The parameter dialog tests any 8-byte datagram as the write acknowledgement.
    if b6 == 0x44 then
      kind, handler = "diagnosis record", diagnosis_record
    elseif n == 8 then
      kind, handler = "write acknowledgement", write_ack
    elseif b6 ~= nil then
      kind, handler = "parameter block", parameter_block
    end
  end
  if handler == nil then
    kind = "unknown reply"
    generated(tree, F.kind, kind)
    generated(tree, F.accepted, false)
    tree:add_proto_expert_info(E.rejected, "no reply the driver knows: a set-IP dialog closes on it, the " ..
      "other dialogs ignore it")
    add_extra(tree, tvb, 8)
    return "Unknown reply (refused)"
  end
  generated(tree, F.kind, kind)
  local info, accepted = handler(tvb, tree)
  return accepted and info or info .. " (refused)"
end

function talvo.dissector(tvb, pinfo, root)
  if tcp_stream_field() ~= nil then
    return dissect_tcp_pdus(tvb, root, 4, gateway_pdu_length, dissect_gateway_pdu, true)
  end
  local n = tvb:len()
  local tree = root:add(talvo, tvb(), "Talvo maintenance")
  add_header(tree, tvb)
  local request
  if is_maint_port(pinfo.dst_port) ~= is_maint_port(pinfo.src_port) then
    request = is_maint_port(pinfo.dst_port)
  else
    request = u8(tvb, 0) == 0x00
  end
  local info
  if n < 8 then
    generated(tree, F.kind, "short datagram")
    if not request then generated(tree, F.accepted, false) end
    tree:add_proto_expert_info(E.malformed, string.format("%d bytes, shorter than the 8-byte header", n))
    add_extra(tree, tvb, 0)
    info = string.format("Short datagram (%d bytes)", n)
  elseif request then
    info = dissect_request(tvb, pinfo, tree)
  else
    info = dissect_reply(tvb, pinfo, tree)
  end
  tree:append_text(", " .. info)
  set_info(pinfo, info)
  return n
end

local udp_table = DissectorTable.get("udp.port")
udp_table:add(DISCOVERY_PORT, talvo)
udp_table:add(MAINTENANCE_PORT, talvo)

local tcp_table = DissectorTable.get("tcp.port")
local registered_port = nil
local function register_tcp_ports()
  tcp_table:add(DEFAULT_TCP_PORT, talvo)
  if registered_port and registered_port ~= DEFAULT_TCP_PORT and registered_port ~= talvo.prefs.tcp_port then
    tcp_table:remove(registered_port, talvo)
  end
  registered_port = talvo.prefs.tcp_port
  if registered_port ~= 0 then tcp_table:add(registered_port, talvo) end
end
register_tcp_ports()
talvo.prefs_changed = register_tcp_ports

function talvo.init()
  pending, answers = {}, {}
  pdu_frame, pdu_index = nil, 0
end
