from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes


class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(
            schema_type=SchemaTypes.CONTRIB,
            class_name="Loan",
            new_schema={
                "title": "Loan",
                "properties": {
                    "book_id": {"type": "integer"},
                    "borrower": {"type": "string"},
                    "due": {"type": "string"},
                },
                "required": ["book_id", "borrower"],
            },
        ),
    ]
