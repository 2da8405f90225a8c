// Argument and result conversions of the _tessivar module (being written).
