"""English fallback recogniser (being written)."""
