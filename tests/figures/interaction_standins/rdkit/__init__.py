__version__ = "2025.09.6+standin"
