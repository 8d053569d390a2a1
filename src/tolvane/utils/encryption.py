"""Encryption of whole files with Fernet (AES-128-CBC with an HMAC-SHA256 tag).

Key material never appears in a message, a log line or a repr.
"""
from __future__ import annotations

import base64
import binascii
import importlib.util
import re

# Read by type checkers only: a hook's recall over an encrypted file imports
# this module, and typing would cost it more than the rest of the module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

# Whether the package is installed, settled without importing it: most
# processes (a hook's read) never encrypt, and the import costs more than the
# rest of this module. The classes are imported by the first encryptor.
try:
    ENCRYPTION_AVAILABLE = importlib.util.find_spec("cryptography") is not None
except (ImportError, ValueError):
    ENCRYPTION_AVAILABLE = False


def _fernet() -> tuple[Any, type[Exception]]:
    """The package's Fernet and InvalidToken; an ImportError when it cannot be loaded."""
    try:
        from cryptography.fernet import Fernet, InvalidToken
    except ImportError:
        raise ImportError("File encryption needs the 'cryptography' package: pip install cryptography") from None
    return Fernet, InvalidToken

__all__ = ["DecryptionError", "ENCRYPTION_AVAILABLE", "FileEncryptor"]

_BAD_KEY = ("encryption key is not a valid Fernet key: it must be 32 bytes in URL-safe "
            "base64 (44 characters); make one with FileEncryptor.generate_key()")
_TOKEN_TEXT = re.compile(rb"\A[A-Za-z0-9_-]+={0,2}\Z")
# A Fernet token: version byte 0x80, 8-byte time stamp, 16-byte IV, AES blocks, 32-byte HMAC.
_TOKEN_OVERHEAD = 1 + 8 + 16 + 32
_VERSION = 0x80


def _key_bytes(key: object) -> bytes | None:
    """The key's 32 bytes when it is written as generate_key writes keys, else
    None; read without loading the package (the hook's recall derives the key
    of the index beside an encrypted file from them)."""
    if isinstance(key, str):
        try:
            text = key.strip().encode("ascii")
        except UnicodeEncodeError:
            return None
    elif isinstance(key, (bytes, bytearray)):
        text = bytes(key).strip()
    else:
        return None
    try:
        raw = base64.urlsafe_b64decode(text)
    except (binascii.Error, ValueError):
        return None
    return raw if len(raw) == 32 and base64.urlsafe_b64encode(raw) == text else None


class DecryptionError(ValueError):
    """Encrypted data that this key cannot open: a wrong key or damaged data."""


class FileEncryptor:
    """Encrypts and decrypts text with one Fernet key.

    `key` is the key as text or bytes (URL-safe base64 of 32 random bytes).
    A key of another kind is a TypeError; a malformed key is a ValueError that
    does not repeat the key.
    """

    __slots__ = ("_fernet", "_key")

    def __init__(self, key: str | bytes) -> None:
        if not ENCRYPTION_AVAILABLE:
            raise ImportError("File encryption needs the 'cryptography' package: pip install cryptography")
        if isinstance(key, str):
            try:
                raw = key.strip().encode("ascii")
            except UnicodeEncodeError:
                raise ValueError(_BAD_KEY) from None
        elif isinstance(key, (bytes, bytearray)):
            raw = bytes(key).strip()
        else:
            raise TypeError(f"encryption key must be text or bytes, got {type(key).__name__}")
        if not raw:
            raise ValueError("encryption key is empty")
        Fernet, _ = _fernet()
        try:
            self._fernet = Fernet(raw)
        except (ValueError, TypeError):
            # The library's own error may carry decoding details of the key: drop it.
            raise ValueError(_BAD_KEY) from None
        self._key = _key_bytes(raw)

    def __repr__(self) -> str:
        return "<FileEncryptor>"

    def __reduce__(self) -> NoReturn:
        raise TypeError("a FileEncryptor holds key material and cannot be pickled")

    @staticmethod
    def generate_key() -> str:
        """A new random key, as text."""
        if not ENCRYPTION_AVAILABLE:
            raise ImportError("File encryption needs the 'cryptography' package: pip install cryptography")
        key: str = _fernet()[0].generate_key().decode("ascii")
        return key

    @staticmethod
    def is_encrypted(data: object) -> bool:
        """True when `data` (bytes or text) has the form of this class's output.

        Asked of the class, so a reader with a key can still tell a plain file
        from an encrypted one. Needs no key; a value of another kind is False.
        """
        if isinstance(data, str):
            try:
                data = data.encode("ascii")
            except UnicodeEncodeError:
                return False
        elif isinstance(data, (bytes, bytearray, memoryview)):
            data = bytes(data)
        else:
            return False
        token = data.strip()
        # Cheap refusal first: JSON and TOON text never begin like a token.
        if not token.startswith(b"gA") or not _TOKEN_TEXT.match(token):
            return False
        try:
            raw = base64.urlsafe_b64decode(token)
        except (binascii.Error, ValueError):
            return False
        body = len(raw) - _TOKEN_OVERHEAD
        return raw[0] == _VERSION and body >= 16 and body % 16 == 0

    def encrypt_text(self, text: str) -> bytes:
        """The encrypted bytes of `text` (UTF-8 inside)."""
        if not isinstance(text, str):
            raise TypeError(f"text to encrypt must be text, got {type(text).__name__}")
        token: bytes = self._fernet.encrypt(text.encode("utf-8"))
        return token

    def decrypt_text(self, data: str | bytes) -> str:
        """The text inside `data` (bytes or text that `encrypt_text` made).

        A wrong key or damaged data is a `DecryptionError` (a ValueError).
        """
        if isinstance(data, str):
            data = data.encode("ascii", "replace")
        elif isinstance(data, (bytearray, memoryview)):
            data = bytes(data)
        elif not isinstance(data, bytes):
            raise TypeError(f"data to decrypt must be bytes, got {type(data).__name__}")
        _, InvalidToken = _fernet()
        try:
            plain = self._fernet.decrypt(data.strip())
        except InvalidToken:
            raise DecryptionError(
                "cannot decrypt: the encryption key is wrong or the data is damaged") from None
        return plain.decode("utf-8")
