"""The protobuf wire format, as much as the local peers need: messages whose fields are all strings."""


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def encode_strings(fields):
    """{field number: text} -> bytes, ascending field numbers, empty texts left out."""
    out = bytearray()
    for number in sorted(fields):
        data = fields[number].encode("utf-8")
        if data:
            out += _varint(number << 3 | 2) + _varint(len(data)) + data
    return bytes(out)


def decode_strings(data):
    """bytes -> {"field number": text} for length-delimited fields; other wire types are skipped."""
    fields = {}
    i = 0

    def read_varint():
        nonlocal i
        shift = value = 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while i < len(data):
        key = read_varint()
        number, wire = key >> 3, key & 7
        if wire == 2:
            length = read_varint()
            fields[str(number)] = data[i:i + length].decode("utf-8")
            i += length
        elif wire == 0:
            read_varint()
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        else:
            raise ValueError(f"wire type {wire}")
    return fields
