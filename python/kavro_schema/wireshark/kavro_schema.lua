-- Wireshark dissector for kavro-schema captures (`kavro-schema listen --save`).
--
-- A packet of link type USER0 (147) holds one unstuffed frame:
--
--   1 byte    H, header length
--   H bytes   protobuf header: stream id (1), sequence number (2),
--             timestamp (3: seconds (1), nanos (2))
--   N bytes   payload
--   2 bytes   CRC-16/CCITT-FALSE of everything before it, low byte first
--
-- or a damaged record as it arrived, still COBS-stuffed (the recorder adds a
-- packet comment "damaged record: <reason>"). A packet whose CRC does not
-- check and which holds no zero byte is taken as such a record: it is
-- unstuffed and dissected, and whatever is wrong with it is marked as an
-- expert-info error.
--
-- Install: `kavro-schema wireshark --install`, or copy this file into the
-- personal Lua plugins folder (Help > About Wireshark > Folders), or load it
-- for one run: `tshark -X lua_script:kavro_schema.lua -r capture.pcapng`.

local kavro = Proto("kavro", "kavro-schema frame")

local f = kavro.fields
f.header_len = ProtoField.uint8("kavro.header_len", "Header length", base.DEC)
f.stream_id = ProtoField.uint32("kavro.stream_id", "Stream id", base.DEC)
f.seq = ProtoField.uint32("kavro.seq", "Sequence number", base.DEC)
f.ts_seconds = ProtoField.int64("kavro.ts_seconds", "Timestamp seconds", base.DEC)
f.ts_nanos = ProtoField.int32("kavro.ts_nanos", "Timestamp nanos", base.DEC)
f.ts_ns = ProtoField.int64("kavro.ts_ns", "Timestamp (ns)", base.DEC)
f.payload_len = ProtoField.uint32("kavro.payload_len", "Payload length", base.DEC)
f.payload = ProtoField.bytes("kavro.payload", "Payload")
f.crc = ProtoField.uint16("kavro.crc", "CRC-16", base.HEX)
f.crc_computed = ProtoField.uint16("kavro.crc.computed", "CRC-16 computed", base.HEX)
f.crc_good = ProtoField.bool("kavro.crc.good", "CRC-16 good")
f.record = ProtoField.bytes("kavro.record", "Record as received (COBS-stuffed)")

local e_bad_crc = ProtoExpert.new("kavro.crc.bad", "Bad CRC-16", expert.group.CHECKSUM,
                                  expert.severity.ERROR)
local e_malformed = ProtoExpert.new("kavro.malformed", "Malformed frame", expert.group.MALFORMED,
                                    expert.severity.ERROR)
local e_bad_cobs = ProtoExpert.new("kavro.cobs.bad", "Damaged record: not valid COBS",
                                   expert.group.MALFORMED, expert.severity.ERROR)
kavro.experts = { e_bad_crc, e_malformed, e_bad_cobs }

-- CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection.
local crc_table = {}
for i = 0, 255 do
  local c = bit.lshift(i, 8)
  for _ = 1, 8 do
    if bit.band(c, 0x8000) ~= 0 then
      c = bit.bxor(bit.lshift(c, 1), 0x1021)
    else
      c = bit.lshift(c, 1)
    end
    c = bit.band(c, 0xFFFF)
  end
  crc_table[i] = c
end

local function crc16(tvb, length)
  local crc = 0xFFFF
  local bytes = tvb:bytes(0, length)
  for i = 0, length - 1 do
    local index = bit.band(bit.bxor(bit.rshift(crc, 8), bytes:get_index(i)), 0xFF)
    crc = bit.band(bit.bxor(bit.lshift(crc, 8), crc_table[index]), 0xFFFF)
  end
  return crc
end

local function crc_checks(tvb)
  local n = tvb:len()
  return n >= 3 and crc16(tvb, n - 2) == tvb(n - 2, 2):le_uint()
end

local function holds_zero(tvb)
  local bytes = tvb:bytes()
  for i = 0, bytes:len() - 1 do
    if bytes:get_index(i) == 0 then return true end
  end
  return false
end

-- Unstuffs one COBS record (without its delimiter); nil when it is not one.
local function cobs_decode(tvb)
  local data = tvb:bytes()
  local n = data:len()
  local out = {}
  local i = 0
  while i < n do
    local code = data:get_index(i)
    if code == 0 or i + code > n then return nil end
    for j = i + 1, i + code - 1 do
      out[#out + 1] = data:get_index(j)
    end
    if i + code < n and code ~= 0xFF then out[#out + 1] = 0 end
    i = i + code
  end
  local result = ByteArray.new()
  result:set_size(#out)
  for k = 1, #out do result:set_index(k - 1, out[k]) end
  return result
end

-- A protobuf varint at `offset`, below `limit`: its value as UInt64 and the
-- offset after it; nil when it runs past the limit or beyond ten bytes.
local function varint(tvb, offset, limit)
  local value = UInt64(0)
  local shift = 0
  while offset < limit and shift < 70 do
    local b = tvb(offset, 1):uint()
    value = value + UInt64(b % 128):lshift(shift)
    offset = offset + 1
    shift = shift + 7
    if b < 128 then return value, offset end
  end
  return nil
end

-- Skips the value of a field of `wire_type`; the offset after it, or nil.
local function skip_value(tvb, wire_type, offset, limit)
  if wire_type == 0 then
    local _, after = varint(tvb, offset, limit)
    return after
  elseif wire_type == 1 then
    return offset + 8 <= limit and offset + 8 or nil
  elseif wire_type == 2 then
    local len, after = varint(tvb, offset, limit)
    if len == nil or len > UInt64(limit - after) then return nil end
    return after + len:tonumber()
  elseif wire_type == 5 then
    return offset + 4 <= limit and offset + 4 or nil
  end
  return nil
end

-- Reads the fields of a message between `offset` and `limit`, calling
-- `on_field(number, wire_type, value_offset, value, after)`; false when the
-- bytes are not a protobuf message.
local function fields(tvb, offset, limit, on_field)
  while offset < limit do
    local key, at = varint(tvb, offset, limit)
    if key == nil then return false end
    local number = key:rshift(3):tonumber()
    local wire_type = key:band(UInt64(7)):tonumber()
    local value = nil
    local after
    if wire_type == 0 then
      value, after = varint(tvb, at, limit)
    else
      after = skip_value(tvb, wire_type, at, limit)
    end
    if after == nil or number == 0 then return false end
    on_field(number, wire_type, at, value, after)
    offset = after
  end
  return true
end

local function to_int32(value)
  local low = value:lower()
  if low >= 2147483648 then low = low - 4294967296 end
  return low
end

-- seconds * 1e9 + nanos as the library gives it: a sum beyond the signed
-- 64-bit range is held at the range's end rather than wrapped.
local function timestamp_ns(seconds, nanos)
  if seconds > Int64(9223372037) then return Int64.max() end
  if seconds < Int64(-9223372037) then return Int64.min() end
  local ns = seconds * Int64(1000000000) + Int64(nanos)
  -- From here the true sum lies less than 2^63 past either end, and at
  -- these seconds it cannot change sign: one that did, wrapped.
  if seconds >= Int64(9223372034) and ns < Int64(0) then return Int64.max() end
  if seconds <= Int64(-9223372034) and ns > Int64(0) then return Int64.min() end
  return ns
end

local function dissect_frame(tvb, pinfo, tree, stuffed)
  local n = tvb:len()
  if n < 3 then
    tree:add_proto_expert_info(e_malformed, "Frame too short: " .. n .. " bytes")
    pinfo.cols.info = "Damaged: frame too short"
    return
  end
  local h = tvb(0, 1):uint()
  tree:add(f.header_len, tvb(0, 1))
  if h + 3 > n then
    tree:add_proto_expert_info(e_malformed, "Header length " .. h .. " runs past the frame")
    pinfo.cols.info = "Damaged: header length overflow"
    return
  end
  local payload_len = n - 3 - h
  local stream_id, seq = nil, nil
  local seconds, nanos = Int64(0), 0
  local header = tree:add(tvb(1, h), "Header")
  local ts_parsed = true
  local parsed = fields(tvb, 1, 1 + h, function(number, wire_type, at, value, after)
    if number == 1 and wire_type == 0 then
      stream_id = value:lower()
      header:add(f.stream_id, tvb(at, after - at), stream_id)
    elseif number == 2 and wire_type == 0 then
      seq = value:lower()
      header:add(f.seq, tvb(at, after - at), seq)
    elseif number == 3 and wire_type == 2 then
      local len, start = varint(tvb, at, after)
      local ts_ok = fields(tvb, start, after, function(n2, t2, at2, v2, after2)
        if n2 == 1 and t2 == 0 then
          seconds = Int64(v2:lower(), v2:higher())
          header:add(f.ts_seconds, tvb(at2, after2 - at2), seconds)
        elseif n2 == 2 and t2 == 0 then
          nanos = to_int32(v2)
          header:add(f.ts_nanos, tvb(at2, after2 - at2), nanos)
        end
      end)
      if not ts_ok then
        -- The rest of the frame is shown all the same, as for a broken header.
        ts_parsed = false
        header:add_proto_expert_info(e_malformed, "Timestamp is not a valid protobuf message")
      end
    end
  end)
  if not parsed then
    header:add_proto_expert_info(e_malformed, "Header is not a valid protobuf message")
  end
  parsed = parsed and ts_parsed
  -- Fields at zero are left out of the header; shown all the same.
  if stream_id == nil then
    stream_id = 0
    header:add(f.stream_id, tvb(1, h), 0):set_generated()
  end
  if seq == nil then
    seq = 0
    header:add(f.seq, tvb(1, h), 0):set_generated()
  end
  local ts_ns = timestamp_ns(seconds, nanos)
  header:add(f.ts_ns, tvb(1, h), ts_ns):set_generated()
  tree:add(f.payload_len, tvb(1 + h, payload_len), payload_len):set_generated()
  if payload_len > 0 then
    tree:add(f.payload, tvb(1 + h, payload_len))
  end
  local stored = tvb(n - 2, 2):le_uint()
  local computed = crc16(tvb, n - 2)
  local crc_item = tree:add_le(f.crc, tvb(n - 2, 2))
  tree:add(f.crc_computed, tvb(n - 2, 2), computed):set_generated()
  tree:add(f.crc_good, tvb(n - 2, 2), stored == computed):set_generated()
  local info = string.format("stream %d seq %d ts %s len %d", stream_id, seq, tostring(ts_ns), payload_len)
  if stored ~= computed then
    crc_item:add_proto_expert_info(e_bad_crc,
      string.format("Bad CRC-16: stored 0x%04x, computed 0x%04x", stored, computed))
    info = "Damaged (bad CRC): " .. info
  elseif not parsed then
    info = "Damaged (bad header): " .. info
  elseif stuffed then
    info = "Damaged: " .. info
  end
  pinfo.cols.info = info
end

function kavro.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "KAVRO"
  local subtree = tree:add(kavro, tvb(), "kavro-schema frame")
  if crc_checks(tvb) or holds_zero(tvb) then
    local ok, err = pcall(dissect_frame, tvb, pinfo, subtree, false)
    if not ok then subtree:add_proto_expert_info(e_malformed, "Header is not a valid protobuf message") end
    return tvb:len()
  end
  -- No valid frame: a damaged record kept as it arrived.
  subtree:add(f.record, tvb())
  local raw = cobs_decode(tvb)
  if raw == nil then
    subtree:add_proto_expert_info(e_bad_cobs)
    pinfo.cols.info = "Damaged: not valid COBS"
    return tvb:len()
  end
  local unstuffed = raw:tvb("Unstuffed record")
  local ok = pcall(dissect_frame, unstuffed, pinfo, subtree, true)
  if not ok then subtree:add_proto_expert_info(e_malformed, "Header is not a valid protobuf message") end
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, kavro)
