"""Accessibility probe (being written)."""
