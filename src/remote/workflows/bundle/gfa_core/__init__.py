"""What the step programs of the bundle share."""
