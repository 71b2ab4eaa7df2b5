// Lets a library target exist before its first source is written.
