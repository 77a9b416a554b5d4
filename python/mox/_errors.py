"""The exceptions of mox's Python interface, shaped as python3-ubjson's."""


class EncoderException(TypeError):
    """Raised when encoding of an object fails."""


class DecoderException(ValueError):
    """Raised when decoding of a UBJSON stream fails.

    position is the byte offset, from the start of the input, where the
    damage was found: the first byte of a value or marker that is wrong, or
    the length of an input that ended inside a value.
    """

    def __init__(self, message, position=None):
        if position is None:
            super().__init__(message)
        else:
            super().__init__('%s (at byte %d)' % (message, position), position)
        self.position = position
